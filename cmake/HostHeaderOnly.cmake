# CLI11 and nlohmann-json are header-only, so the Windows build can use the
# Debian packages' headers. Their CMake packages would add the whole host
# include folder, whose C library headers would then shadow MinGW's; instead a
# folder in the build tree links to just the two libraries' own folders.
function(joyvert_host_header_library target header)
  get_filename_component(top "${header}" DIRECTORY)
  find_path(dir "${header}" PATHS /usr/include /usr/local/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT dir)
    message(FATAL_ERROR "${header} not found on the build machine (see scripts/setup)")
  endif()
  set(bridge "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${bridge}")
  if(NOT EXISTS "${bridge}/${top}")
    file(CREATE_LINK "${dir}/${top}" "${bridge}/${top}" SYMBOLIC)
  endif()
  unset(dir CACHE)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${bridge}")
endfunction()
