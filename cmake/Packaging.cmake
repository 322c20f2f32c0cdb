# Install rules and Debian packages. `cmake --install` lays the files out as Debian expects;
# `cpack -G DEB` (in the build folder) makes three packages from one build:
#   revuzada         the window program, its menu entry, icon and metainfo
#   revuzada-server  the core alone as a system service
#   revuzada-common  the language packs both programs read
# The packs have a package of their own so that the two programs install side by side.
include(GNUInstallDirs)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(PKG_SRC ${PROJECT_SOURCE_DIR}/packaging)
set(PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
set(APP_ID org.revuzada.Revuzada)
file(MAKE_DIRECTORY ${PKG_OUT})

# Generated files: icons from res/make_icon.py, man pages and changelogs compressed the way
# Debian wants them (gzip -9n: no name, no time stamp).
set(PKG_GENERATED)
set(ICON_SIZES 48 128 256)
foreach(size ${ICON_SIZES})
  add_custom_command(OUTPUT ${PKG_OUT}/icon-${size}.png
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/res/make_icon.py --size ${size} ${PKG_OUT}/icon-${size}.png
    DEPENDS ${PROJECT_SOURCE_DIR}/res/make_icon.py)
  list(APPEND PKG_GENERATED ${PKG_OUT}/icon-${size}.png)
endforeach()
add_custom_command(OUTPUT ${PKG_OUT}/revuzada.svg
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/res/make_icon.py --svg ${PKG_OUT}/revuzada.svg
  DEPENDS ${PROJECT_SOURCE_DIR}/res/make_icon.py)
list(APPEND PKG_GENERATED ${PKG_OUT}/revuzada.svg)

configure_file(${PKG_SRC}/${APP_ID}.metainfo.xml ${PKG_OUT}/${APP_ID}.metainfo.xml @ONLY)
foreach(page revuzada revuzada-server)
  configure_file(${PKG_SRC}/${page}.1.in ${PKG_OUT}/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${PKG_OUT}/${page}.1.gz
    COMMAND gzip -9nkf ${page}.1
    WORKING_DIRECTORY ${PKG_OUT} DEPENDS ${PKG_OUT}/${page}.1)
  list(APPEND PKG_GENERATED ${PKG_OUT}/${page}.1.gz)
endforeach()
foreach(package revuzada revuzada-server revuzada-common)
  set(PACKAGE ${package})
  configure_file(${PKG_SRC}/debian/changelog.in ${PKG_OUT}/${package}/changelog @ONLY)
  add_custom_command(OUTPUT ${PKG_OUT}/${package}/changelog.gz
    COMMAND gzip -9nkf changelog
    WORKING_DIRECTORY ${PKG_OUT}/${package} DEPENDS ${PKG_OUT}/${package}/changelog)
  list(APPEND PKG_GENERATED ${PKG_OUT}/${package}/changelog.gz)
endforeach()
add_custom_target(package_files ALL DEPENDS ${PKG_GENERATED})

# The programs.
if(REVUZADA_HAVE_GUI)
  install(TARGETS revuzada RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
  install(FILES ${PKG_SRC}/${APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
  install(FILES ${PKG_OUT}/${APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
  install(FILES ${PKG_OUT}/revuzada.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
  foreach(size ${ICON_SIZES})
    install(FILES ${PKG_OUT}/icon-${size}.png RENAME revuzada.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT gui)
  endforeach()
  install(FILES ${PKG_OUT}/revuzada.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gui)
endif()
install(TARGETS revuzada-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${PKG_OUT}/revuzada-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
# systemd reads units from /usr/lib/systemd/system (on Debian 12 /lib is /usr/lib).
install(FILES ${PKG_SRC}/revuzada-server.service
  DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${PKG_SRC}/revuzada-server.sysusers RENAME revuzada-server.conf
  DESTINATION lib/sysusers.d COMPONENT server)
install(FILES ${PKG_SRC}/revuzada.ini DESTINATION /etc/revuzada COMPONENT server)

# The language packs, under the names the programs look for.
foreach(pack rc_en rc_cn)
  install(FILES ${CMAKE_BINARY_DIR}/bin/${pack}.dll
    DESTINATION ${CMAKE_INSTALL_DATADIR}/revuzada COMPONENT common)
endforeach()

# Every package's copyright and changelog (a native package's: changelog.gz).
foreach(component gui server common)
  set(package revuzada-${component})
  if(component STREQUAL "gui")
    set(package revuzada)
  endif()
  install(FILES ${PKG_SRC}/debian/copyright ${PKG_OUT}/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME revuzada)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Revuzada developers <revuzada@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TFTP server with a device notification service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server common)
if(REVUZADA_HAVE_GUI)
  list(PREPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME revuzada)
set(CPACK_COMPONENT_GUI_DEPENDS common)
set(CPACK_COMPONENT_GUI_DESCRIPTION "TFTP server with a device notification service, in a window
 Serves one folder over TFTP to the devices beside the computer, takes their
 uploads, and answers their questions about the firmware image. Every event is
 a time-stamped line in the window and in the log file.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME revuzada-server)
set(CPACK_COMPONENT_SERVER_DEPENDS common)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "TFTP server with a device notification service, as a system service
 The server of revuzada without a window or any GUI library, run by systemd as
 an unprivileged user that may bind port 69. It serves /srv/tftp and logs to
 /var/log/revuzada.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${PKG_OUT}/server-scripts/postinst ${PKG_OUT}/server-scripts/prerm
  ${PKG_OUT}/server-scripts/postrm ${PKG_OUT}/server-scripts/conffiles)
file(WRITE ${PKG_OUT}/server-scripts/conffiles "/etc/revuzada/revuzada.ini\n")
# CPack copies the scripts with their mode; give them an executable one in the build folder.
foreach(script postinst prerm postrm)
  file(COPY_FILE ${PKG_SRC}/debian/server-${script} ${PKG_OUT}/server-scripts/${script})
  file(CHMOD ${PKG_OUT}/server-scripts/${script}
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME revuzada-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_COMMON_DESCRIPTION "TFTP server with a device notification service - language packs
 The English and Simplified Chinese texts of revuzada and revuzada-server.")

include(CPack)
