# The Debian package (`make deb`, or `cpack -G DEB` in a build folder): the
# server in /usr/bin with its manual page, a systemd unit running it as the
# quivane system user with /var/lib/quivane as its home, /etc/default/quivane
# for its flags, /etc/logrotate.d/quivane for a log file of its own, and the
# documentation in /usr/share/doc/quivane.

set(QUIVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
# Installing (and so packaging) needs only the server: without this, `make
# install` and cpack would first build every target, the tests included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS quivane RUNTIME DESTINATION bin)
install(FILES ${QUIVANE_PACKAGING_DIR}/quivane.service DESTINATION lib/systemd/system)
install(FILES ${QUIVANE_PACKAGING_DIR}/default DESTINATION /etc/default RENAME quivane)
install(FILES ${QUIVANE_PACKAGING_DIR}/logrotate DESTINATION /etc/logrotate.d RENAME quivane)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGES.md
        DESTINATION share/doc/quivane)
# The pages the README links to, beside it, with the reverse proxy's site
# files and the Grafana dashboard.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/quivane/docs)

# The manual page, with the build's version, compressed as Debian keeps
# them (gzip -n: no name or time inside, so the package is reproducible).
# Built with the server, which installing needs anyway.
configure_file(${QUIVANE_PACKAGING_DIR}/quivane.1.in ${PROJECT_BINARY_DIR}/quivane.1 @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/quivane.1.gz
                   COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/quivane.1 > ${PROJECT_BINARY_DIR}/quivane.1.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/quivane.1
                   COMMENT "Compressing the manual page")
add_custom_target(quivane_man DEPENDS ${PROJECT_BINARY_DIR}/quivane.1.gz)
add_dependencies(quivane quivane_man)
install(FILES ${PROJECT_BINARY_DIR}/quivane.1.gz DESTINATION share/man/man1)

# Debian orders "0.0.1~alpha.4" before "0.0.1"; with a dash dpkg would read
# "alpha.4" as a Debian revision of 0.0.1.
string(REPLACE "-" "~" QUIVANE_DEBIAN_VERSION "${QUIVANE_VERSION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quivane)
set(CPACK_PACKAGE_VERSION ${QUIVANE_DEBIAN_VERSION})
set(CPACK_PACKAGE_VENDOR "Quivane")
set(CPACK_PACKAGE_CONTACT "Quivane maintainers <quivane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish/subscribe message server over WebSockets")
set(CPACK_PACKAGE_DESCRIPTION
    "Publishers send messages on /send/{type}, subscribers receive them on\n"
    "/receive/{type}. Optional authentication through an HTTP service of\n"
    "yours, and an optional persistent mode that keeps messages for\n"
    "subscribers that are away. Runs as the quivane systemd service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; passwd brings useradd for
# the account made in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUIVANE_PACKAGING_DIR}/conffiles
    ${QUIVANE_PACKAGING_DIR}/postinst
    ${QUIVANE_PACKAGING_DIR}/prerm
    ${QUIVANE_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
