# `cmake --install`: the programs in bin/, the desktop entry, the scalable
# icon and the AppStream metainfo; CPack builds a .deb from the same rules,
# its dependencies found by dpkg-shlibdeps.
include(GNUInstallDirs)
# Packaging needs only the three programs, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(KELVANTO_APP_ID org.kelvanto.Kelvanto)
install(TARGETS kelvanto-cli kelvanto-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kelvanto)
  install(TARGETS kelvanto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES dist/${KELVANTO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES dist/${KELVANTO_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES dist/${KELVANTO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvanto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvanto")
set(CPACK_PACKAGE_CONTACT "Kelvanto developers <kelvanto@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Companion program for a laser power and energy meter on a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "Reads a laser power and energy meter over a serial port: a desktop window (kelvanto), a command-line tool for scripts and headless machines (kelvanto-cli) and a simulated meter for trying both (kelvanto-sim).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# ---- Services: systemd units for unattended logging and MQTT publishing ----
# Template units (instance: the adapter's /dev/serial/by-id name), the user
# they run as, and an example of the per-meter settings file, which belongs
# in /etc/default/kelvanto-<instance> and is left to the administrator.
install(FILES dist/systemd/kelvanto-log@.service dist/systemd/kelvanto-publish@.service
        DESTINATION lib/systemd/system)
install(FILES dist/systemd/kelvanto.sysusers DESTINATION lib/sysusers.d RENAME kelvanto.conf)
install(FILES dist/systemd/kelvanto.default DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
