# The Debian package: `cpack -G DEB` in a build directory, or
# scripts/package.sh (a Release build for /usr with Debian's hardening flags).
# Its dependencies are the shared libraries the programs link, as
# dpkg-shlibdeps (dpkg-dev) finds them.
set(VELLITOR_PACKAGE_MAINTAINER "Vellitor developers <vellitor@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME vellitor)
set(CPACK_PACKAGE_VENDOR "the Vellitor developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELLITOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "thin graphical client for games that run on a server")
set(CPACK_PACKAGE_DESCRIPTION
    "Vellitor shows a game whose logic runs entirely on a server: it draws the
shapes and images the server sends, plays the sound it streams and reports
the keyboard and the mouse when asked. It keeps no game state.

This package holds the client (vellitor), a demo game server (vellitor-demo,
Meteor Storm) and its screenshot tool, and the C++17 server library for game
authors: static libraries, headers, a pkg-config file (vellitor-server) and a
CMake package (find_package(Vellitor)).")
set(CPACK_RESOURCE_FILE_LICENSE ${VELLITOR_PACKAGING_DIR}/copyright)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELLITOR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The system's trust store, for the client's TLS (tls:HOST).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
# What a game linking the static libraries needs besides them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "liblz4-dev, libboost-context-dev, libssl-dev, pkg-config")

# The Debian changelog belongs to the package alone, not to every install.
set(VELLITOR_DEB_EXTRA ${PROJECT_BINARY_DIR}/deb-extra)
set(VELLITOR_DEB_CHANGELOG ${VELLITOR_DEB_EXTRA}/${CMAKE_INSTALL_DOCDIR}/changelog.Debian)
add_custom_command(OUTPUT ${VELLITOR_DEB_CHANGELOG}.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${VELLITOR_PACKAGING_DIR}/changelog ${VELLITOR_DEB_CHANGELOG}
                   COMMAND gzip -9nf ${VELLITOR_DEB_CHANGELOG}
                   DEPENDS ${VELLITOR_PACKAGING_DIR}/changelog
                   COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(vellitor_deb_changelog ALL DEPENDS ${VELLITOR_DEB_CHANGELOG}.gz)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_INSTALLED_DIRECTORIES "${VELLITOR_DEB_EXTRA};usr")  # under CPACK_PACKAGING_INSTALL_PREFIX

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)
