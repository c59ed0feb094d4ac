# Gives a Windows program a version resource, so that its file properties show
# the project version.
function(joyvert_version_resource target description)
  set(JOYVERT_RC_NAME ${target})
  set(JOYVERT_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
