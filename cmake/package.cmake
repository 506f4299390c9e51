# Installation layout and the Debian package.
#
#   cmake --install build [--prefix /usr/local]   programs, man pages, shell completions, example
#                                                configuration, README, copyright, changelog
#   scripts/package                              the .deb, built by CPack from the same rules and
#                                                checked with lintian
include(GNUInstallDirs)

install(TARGETS tapewatch alertgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The programs resolve every symbol when they start, so that the relocation table can be made
# read-only at once (full RELRO), as Debian builds its own programs.
target_link_options(tapewatch PRIVATE -Wl,-z,now)
target_link_options(alertgen PRIVATE -Wl,-z,now)
# A stripped install (the package's) also drops the compiler's notes, as Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program tapewatch alertgen)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
")
install(FILES ${PROJECT_SOURCE_DIR}/tapewatch.example.toml ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Written when installing, so that every install (cmake --install, CPack) carries the current
# pages and completions whatever was built: manual pages and the changelog compressed as Debian
# wants them (gzip -9n: no name or time stamp, so the same page gives the same bytes), and the
# shell completions written by the installed program itself from its option table.
set(TAPEWATCH_GENERATED ${PROJECT_BINARY_DIR}/generated)
install(CODE "
  file(MAKE_DIRECTORY \"${TAPEWATCH_GENERATED}/completions\")
  foreach(page tapewatch.1 alertgen.1 changelog)
    execute_process(COMMAND gzip -9n -c \"${PROJECT_SOURCE_DIR}/doc/\${page}\"
                    OUTPUT_FILE \"${TAPEWATCH_GENERATED}/\${page}.gz\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  foreach(shell bash zsh fish)
    execute_process(COMMAND \"$<TARGET_FILE:tapewatch>\" --completions \${shell}
                    OUTPUT_FILE \"${TAPEWATCH_GENERATED}/completions/tapewatch.\${shell}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
")
install(FILES ${TAPEWATCH_GENERATED}/tapewatch.1.gz ${TAPEWATCH_GENERATED}/alertgen.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TAPEWATCH_GENERATED}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The places each shell's own packages load completions from.
install(FILES ${TAPEWATCH_GENERATED}/completions/tapewatch.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME tapewatch)
install(FILES ${TAPEWATCH_GENERATED}/completions/tapewatch.zsh
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions RENAME _tapewatch)
install(FILES ${TAPEWATCH_GENERATED}/completions/tapewatch.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

# Packaging needs only the two programs; without this, cpack's install step would first build
# every test executable of the build folder.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TAPEWATCH_DEB_MAINTAINER "tapewatch maintainers <maintainers@users.noreply.c-seed-ec7a3ba2.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tapewatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR quorvalis)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "real-time terminal display of trading alerts")
# Lines short enough for Debian's control files (lintian wants under 80 columns).
set(CPACK_PACKAGE_DESCRIPTION
  "tapewatch consumes the trading alerts that the quorvalis system publishes
on a RabbitMQ fanout exchange, or reads them from its WebSocket API or a
recording, and redraws a fixed, colour-coded box of the newest ones in
place, with a footer of counts and state. tapewatch --check diagnoses a
terminal's set-up: brokers, heartbeat, exchange, queue and dead-letter
queue. alertgen publishes realistic sample alerts for trying it out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAPEWATCH_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are read from the shared libraries the programs actually link (dpkg-shlibdeps),
# so they follow the build machine's libraries instead of a hand-kept list that drifts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
