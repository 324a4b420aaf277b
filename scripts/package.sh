#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, configures a Release
# build for /usr in build-package/ with Debian's hardening flags (without the
# tests), builds it, runs CPack and lintian, and prints the .deb's path.
#
#   bash scripts/package.sh
#
# Fails when the build, CPack or lintian (errors; warnings are shown) fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${VELLITOR_PACKAGE_DIR:-build-package}
jobs=$(nproc 2>/dev/null || echo 2)

# Debian's build flags, hardening included. CMake reads CFLAGS, CXXFLAGS and
# LDFLAGS, not CPPFLAGS (_FORTIFY_SOURCE): fold those into the compiler flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"

rm -f "$build"/*.deb
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVELLITOR_BUILD_TESTS=OFF \
    -DVELLITOR_BUILD_BENCH=OFF -DVELLITOR_BUILD_FUZZERS=OFF -DVELLITOR_SANITIZE=OFF
cmake --build "$build" -j "$jobs"
(cd "$build" && cpack -G DEB)

deb=$(ls "$build"/*.deb)
echo "== lintian $deb"
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "== $deb"
