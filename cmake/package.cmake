# Installation layout and the Debian package.
#
#   cmake --install build [--prefix /usr/local]   programs, man page, example configuration, README
#   scripts/package                              the .deb, built by CPack from the same rules
include(GNUInstallDirs)

install(TARGETS tapewatch alertgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/tapewatch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/tapewatch.example.toml ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Packaging needs only the two programs; without this, cpack's install step would first build
# every test executable of the build folder.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TAPEWATCH_PACKAGE_MAINTAINER "tapewatch maintainers <tapewatch@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tapewatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR quorvalis)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time terminal display of trading alerts")
set(CPACK_PACKAGE_DESCRIPTION
  "tapewatch consumes the trading alerts that the quorvalis system publishes on a RabbitMQ \
fanout exchange, or reads them from its WebSocket API, and redraws a fixed, colour-coded box of \
the newest ones in place. alertgen publishes realistic sample alerts for trying it out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAPEWATCH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are read from the shared libraries the programs actually link (dpkg-shlibdeps),
# so they follow the build machine's libraries instead of a hand-kept list that drifts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
