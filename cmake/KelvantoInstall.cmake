# `cmake --install` and two Debian packages from one build, through CPack
# components:
#   kelvanto      the window, its desktop entry, icon and AppStream metainfo
#                 (Component "gui"; depends on Qt and Qwt)
#   kelvanto-cli  kelvanto-cli and kelvanto-sim (component "cli"; libc and
#                 libstdc++ only)
# Each carries its man pages, a machine-readable copyright file and a
# Debian changelog; dependencies come from dpkg-shlibdeps.
# Further files go into a package by naming its component in their install()
# rule; scripts/package-check.sh lists what each package must hold.
include(GNUInstallDirs)
# Packaging needs only the three programs, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# Folders made by the install are world-readable whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KELVANTO_MAINTAINER "Kelvanto developers <kelvanto@example.org>"
    CACHE STRING "The packages' Maintainer field and changelog signature: Name <address>")
set(KELVANTO_APP_ID org.kelvanto.kelvanto)

set(kelvanto_docdir ${CMAKE_INSTALL_DATADIR}/doc)
set(kelvanto_man1dir ${CMAKE_INSTALL_MANDIR}/man1)
set(kelvanto_gen ${CMAKE_BINARY_DIR}/dist)

# The changelog is signed by the maintainer given at configure time, dated
# with the release in the metainfo.
set(KELVANTO_CHANGELOG_DATE "Tue, 15 Dec 2026 12:00:00 +0000")
configure_file(dist/changelog.in ${kelvanto_gen}/changelog @ONLY)

# Man pages and the changelog are installed gzipped, reproducibly (-n: no
# name or time stamp in the header).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(kelvanto_gzipped)
function(kelvanto_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(kelvanto_gzipped ${kelvanto_gzipped} ${output} PARENT_SCOPE)
endfunction()
foreach(page kelvanto kelvanto-cli kelvanto-sim)
  kelvanto_gzip(${CMAKE_SOURCE_DIR}/dist/man/${page}.1 ${kelvanto_gen}/${page}.1.gz)
endforeach()
kelvanto_gzip(${kelvanto_gen}/changelog ${kelvanto_gen}/changelog.Debian.gz)
add_custom_target(kelvanto_dist_files ALL DEPENDS ${kelvanto_gzipped})

# kelvanto-cli: the tool, the simulated meter, their pages and completion.
install(TARGETS kelvanto-cli kelvanto-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${kelvanto_gen}/kelvanto-cli.1.gz ${kelvanto_gen}/kelvanto-sim.1.gz
        DESTINATION ${kelvanto_man1dir} COMPONENT cli)
install(FILES dist/bash-completion/kelvanto-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
install(FILES dist/copyright ${kelvanto_gen}/changelog.Debian.gz
        DESTINATION ${kelvanto_docdir}/kelvanto-cli COMPONENT cli)
# The reference pages the README links to, each with the package it is about.
install(FILES docs/cli.md docs/formats.md docs/logging.md docs/publish.md docs/services.md docs/simulator.md docs/api.md
        DESTINATION ${kelvanto_docdir}/kelvanto-cli COMPONENT cli)
install(FILES docs/page.md DESTINATION ${kelvanto_docdir}/kelvanto-cli COMPONENT cli)

# kelvanto: the window.
if(TARGET kelvanto)
  install(TARGETS kelvanto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
  install(FILES ${kelvanto_gen}/kelvanto.1.gz DESTINATION ${kelvanto_man1dir} COMPONENT gui)
  install(FILES dist/${KELVANTO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
  install(FILES dist/${KELVANTO_APP_ID}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
  install(FILES dist/${KELVANTO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
  install(FILES dist/copyright ${kelvanto_gen}/changelog.Debian.gz docs/window.md docs/install.md
          DESTINATION ${kelvanto_docdir}/kelvanto COMPONENT gui)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvanto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvanto")
set(CPACK_PACKAGE_CONTACT "${KELVANTO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVANTO_MAINTAINER}")
# A Debian revision: the packaging is not the upstream release itself.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
if(TARGET kelvanto)
  set(CPACK_COMPONENTS_ALL gui cli)
else()
  set(CPACK_COMPONENTS_ALL cli)
endif()
if(TARGET kelvanto_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_GUI_PACKAGE_NAME kelvanto)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME kelvanto-cli)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION science)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION science)
# The window's help and its messages point to the tool for work without a display.
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS kelvanto-cli)
set(CPACK_COMPONENT_GUI_DESCRIPTION
    "laser power and energy meter on a serial port: desktop window
Reads a laser power and energy meter over a serial port and shows the
reading as a large number, with a reading-versus-time chart, a histogram,
a tuning needle, and statistics and status pages. It changes the meter's
settings, logs readings to a text file and downloads the data saved in the
meter.
.
The command-line tool is in the package kelvanto-cli.")
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "laser power and energy meter on a serial port: command-line tool
kelvanto-cli reads, logs and configures a laser power and energy meter on a
serial port from a shell or a script, without a display, and lists the
machine's serial ports. kelvanto-sim simulates a meter on a pseudo-terminal
for trying it, or the window, without one.")
# ---- python3-kelvanto: the Python module (component "python") ----
# The module itself is installed by python/CMakeLists.txt; here its docs
# and example. It is built for one interpreter (its file name carries the
# ABI tag), so it depends on that python3 version, and on numpy, which it
# imports for read_array(); dpkg-shlibdeps adds the C and C++ runtimes.
if(TARGET kelvanto_python)
  install(FILES dist/copyright ${kelvanto_gen}/changelog.Debian.gz docs/python.md
          DESTINATION ${kelvanto_docdir}/python3-kelvanto COMPONENT python)
  install(FILES examples/wavelength_sweep.py
          DESTINATION ${kelvanto_docdir}/python3-kelvanto/examples COMPONENT python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kelvanto)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${KELVANTO_PYTHON_VERSION}~), python3 (<< ${KELVANTO_PYTHON_NEXT_VERSION}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
      "laser power and energy meter on a serial port: Python module
The module kelvanto keeps a session with a laser power and energy meter on a
serial port open for a lab script or a notebook: readings as objects or
numpy arrays, the meter's status and settings, statistics and the download
of its saved data, with exceptions for a port in use, a lost port or a
silent meter.
.
It works on the same core as kelvanto-cli, in the package kelvanto-cli,
whose kelvanto-sim simulates a meter for trying scripts without one.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS kelvanto-cli)
endif()

# ---- Services: systemd units for unattended logging, MQTT publishing and the page ----
# Template units (instance: the adapter's /dev/serial/by-id name), the user
# they run as, and an example of the per-meter settings file, which belongs
# in /etc/default/kelvanto-<instance> and is left to the administrator. They
# run kelvanto-cli, so they come with its package.
install(FILES dist/systemd/kelvanto-log@.service dist/systemd/kelvanto-publish@.service
              dist/systemd/kelvanto-serve@.service
        DESTINATION lib/systemd/system COMPONENT cli)
install(FILES dist/systemd/kelvanto.sysusers DESTINATION lib/sysusers.d RENAME kelvanto.conf COMPONENT cli)
install(FILES dist/systemd/kelvanto.default DESTINATION ${kelvanto_docdir}/kelvanto-cli/examples COMPONENT cli)
# Consumers of what publish sends: Telegraf into InfluxDB, and Node-RED; and
# nginx with TLS and a login in front of serve.
install(FILES dist/examples/telegraf-kelvanto.conf dist/examples/node-red-kelvanto.json
              dist/examples/nginx-kelvanto.conf
        DESTINATION ${kelvanto_docdir}/kelvanto-cli/examples COMPONENT cli)

# The service user is made when the package is configured.
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/debian/kelvanto-cli/postinst)
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

