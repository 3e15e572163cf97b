# Installing the zorvport command (cmake --install) and its Debian package
# (cpack -G DEB): the command, its manual page written by help2man from the
# command's own help at build time, its bash completion, and the USBTMC
# dissector where Wireshark loads Lua plugins from.
include(GNUInstallDirs)

install(TARGETS zorvport RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

find_program(ZORV_HELP2MAN help2man)
if(ZORV_HELP2MAN)
  set(ZORV_MAN_PAGE ${CMAKE_BINARY_DIR}/man/zorvport.1)
  # help2man runs one program with --help and --version: this one gives it
  # the command's help with each subcommand's after it.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/man/zorvport-help
       CONTENT "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/package/man/manual_help.sh' '$<TARGET_FILE:zorvport>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_command(
    OUTPUT ${ZORV_MAN_PAGE}.gz
    COMMAND ${ZORV_HELP2MAN} --no-info --section 1
            --name "a USBTMC instrument as a serial port, on the driver's kernel host"
            --output ${ZORV_MAN_PAGE} ${CMAKE_BINARY_DIR}/man/zorvport-help
    # Compressed without a time stamp, as Debian keeps manual pages.
    COMMAND gzip -9 -n -f ${ZORV_MAN_PAGE}
    DEPENDS zorvport ${PROJECT_SOURCE_DIR}/package/man/manual_help.sh
    VERBATIM)
  add_custom_target(zorvport_man ALL DEPENDS ${ZORV_MAN_PAGE}.gz)
  install(FILES ${ZORV_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no manual page (scripts/deps installs it)")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/package/bash-completion/zorvport
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Wireshark's global folder for Lua plugins ("About > Folders"), under the
# prefix: lib/<multiarch>/wireshark/plugins on Debian.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(ZORV_WIRESHARK_PLUGINS_DEFAULT lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
  set(ZORV_WIRESHARK_PLUGINS_DEFAULT lib/wireshark/plugins)
endif()
set(ZORV_WIRESHARK_PLUGINS ${ZORV_WIRESHARK_PLUGINS_DEFAULT} CACHE STRING
    "where the USBTMC dissector goes, relative to the install prefix")
install(FILES ${PROJECT_SOURCE_DIR}/package/wireshark/usbtmc.lua DESTINATION ${ZORV_WIRESHARK_PLUGINS})

# The Debian package. Its library dependencies are read from the binary by
# dpkg-shlibdeps, so that they follow whatever the command links.
set(CPACK_PACKAGE_NAME zorvport)
set(CPACK_PACKAGE_VERSION ${ZORV_VERSION})
set(CPACK_PACKAGE_CONTACT "zorvport developers <zorvport@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USBTMC instruments as serial ports, on a user-mode kernel host")
set(CPACK_PACKAGE_DESCRIPTION
    "The zorvport command runs the zorvport driver, which presents a USB Test and\n"
    "Measurement Class instrument as a serial (COM) port, on a user-mode kernel host\n"
    "with a simulated USB bus and instrument: an interactive terminal, a bridge to a\n"
    "pseudo-terminal for Linux serial clients, and the driver's main job with its\n"
    "URB trace. With a USBTMC dissector for Wireshark.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark, bash-completion, man-db")
set(CPACK_GENERATOR DEB)
include(CPack)
