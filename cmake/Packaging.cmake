# Where things install, and the release artefacts CPack makes from that: on
# Windows a zip of both programs with a short guide for Windows users and the
# licence, elsewhere a Debian package of joyvert-cli. Names carry the project version.
include(GNUInstallDirs)

if(WIN32)
  # Everything side by side at the top of the zip, as Windows users expect; the
  # guide as README.txt, which Windows opens with a double click.
  install(FILES docs/windows-guide.txt DESTINATION . RENAME README.txt)
  install(FILES LICENSE DESTINATION .)
else()
  # The licence as a Debian copyright file; a plain install gets it too.
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
  set(copyright_text
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: Joyvert\n\n"
    "Files: *\nCopyright: 2026 The Joyvert developers\nLicense: Expat\n")
  foreach(line IN LISTS licence_lines)
    if(line STREQUAL "")
      list(APPEND copyright_text " .\n")
    else()
      list(APPEND copyright_text " ${line}\n")
    endif()
  endforeach()
  string(CONCAT copyright_text ${copyright_text})
  file(WRITE ${PROJECT_BINARY_DIR}/copyright "${copyright_text}")
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/joyvert-cli)
endif()

set(CPACK_PACKAGE_NAME joyvert)
set(CPACK_PACKAGE_VENDOR "The Joyvert developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "swap the controller ports of Genesis / Mega Drive ROM images")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME joyvert-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME joyvert-cli)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Joyvert developers")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Joyvert rewrites every absolute reference to the port 1 controller\n"
      "registers of a cartridge image into one to port 2 and the other way\n"
      "round, repairs the header checksum and keeps a .bak copy of each file it\n"
      "changes. joyvert-cli patches files and whole folders of them for scripts\n"
      "and terminals.")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
  # Dependencies as dpkg-shlibdeps finds them in the built program.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The completion is installed where bash-completion looks; without it, it does nothing.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
