# Installation and the Debian package. See docs/packaging.md.
#
# Config.ini is read and written beside the executable. An installed program
# sits in a folder its users cannot write, so the executable goes to a
# private folder, lib/blendex/, where Config.ini is a link into
# BLENDEX_CONFIG_DIR; bin/blendex links to the executable (the program finds
# its folder through /proc/self/exe, which names the real file). blendex-records
# sits beside it, so that it reads the store that Config.ini names.

set(BLENDEX_CONFIG_DIR "/var/lib/blendex" CACHE STRING
    "Folder that holds the installed program's Config.ini; empty: a plain Config.ini beside the executable")

set(BLENDEX_PRIVATE_DIR lib/blendex)

install(TARGETS blendex blendex-records RUNTIME DESTINATION ${BLENDEX_PRIVATE_DIR})
install(TARGETS blendex-mfcsim blendex-partner RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/blendex.desktop DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/blendex.svg DESTINATION share/icons/hicolor/scalable/apps)
# The headless run as a user service; the package leaves it disabled.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/blendex-headless.service DESTINATION lib/systemd/user)

# The links, made in the staging folder (DESTDIR, or the folder CPack uses).
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/bin\")
  foreach(program blendex blendex-records)
    file(CREATE_LINK ../${BLENDEX_PRIVATE_DIR}/\${program} \"\${root}/bin/\${program}\" SYMBOLIC)
    message(STATUS \"Installing: \${root}/bin/\${program} -> ../${BLENDEX_PRIVATE_DIR}/\${program}\")
  endforeach()
  if(NOT \"${BLENDEX_CONFIG_DIR}\" STREQUAL \"\")
    file(CREATE_LINK ${BLENDEX_CONFIG_DIR}/Config.ini \"\${root}/${BLENDEX_PRIVATE_DIR}/Config.ini\" SYMBOLIC)
    message(STATUS \"Installing: \${root}/${BLENDEX_PRIVATE_DIR}/Config.ini -> ${BLENDEX_CONFIG_DIR}/Config.ini\")
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME blendex)
set(CPACK_PACKAGE_VENDOR "Blendex")
set(CPACK_PACKAGE_CONTACT "Blendex maintainers <blendex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Supervision of a gas rig of twelve beds over Modbus RTU")
set(CPACK_PACKAGE_DESCRIPTION
    "Blendex watches and sets the flows of the twelve beds of a gas rig, each fed by two mass-flow controllers on one Modbus RTU line, raises communication and flow alarms and serves a partner program on the same desktop. Includes the rig simulator blendex-mfcsim and the partner console blendex-partner; blendex-records exports the run records as CSV.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its SQLite driver as a plugin: no library dependency names it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
