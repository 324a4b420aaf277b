#!/usr/bin/env bash
# The server library built and installed without the client:
#
#   server_only_test.sh SOURCE_DIR WORK_DIR GENERATOR
#
# configures SOURCE_DIR afresh in WORK_DIR with -DVELLITOR_BUILD_CLIENT=OFF,
# where pkg-config sees liblz4 and OpenSSL alone (no SDL, SDL_net, SDL_gfx or X11), the
# other parts left as they are by default but for the ones built in full
# here only through the client (demo, tools, web); builds the server library
# and what its install needs, installs it into a temporary prefix, checks that
# the library and its headers are there and no program is, and compiles the
# server guide's example against the install with pkg-config.
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
generator=$3
rm -rf "$work"
mkdir -p "$work/pc"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# pkg-config looks in $work/pc alone: SDL is out of its sight.
cp "$(pkg-config --variable=pcfiledir liblz4)/liblz4.pc" "$work/pc/"
for pc in openssl libssl libcrypto; do
    cp "$(pkg-config --variable=pcfiledir "$pc")/$pc.pc" "$work/pc/"
done
export PKG_CONFIG_LIBDIR=$work/pc
unset PKG_CONFIG_PATH
if pkg-config --exists sdl2; then
    echo "FAIL: pkg-config still finds sdl2" >&2
    exit 1
fi

echo "== configure"
cmake -S "$src" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_CLIENT=OFF \
    -DVELLITOR_BUILD_DEMO=OFF -DVELLITOR_BUILD_TOOLS=OFF -DVELLITOR_BUILD_WEB=OFF >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    echo "FAIL: configure" >&2
    exit 1
}
cat "$work/configure.log"
grep -q 'Not built, since they need the client' "$work/configure.log" || fail "the configure output names nothing skipped"
# Nothing looked for SDL, not even quietly.
if grep -E '^(SDL2|SDL2_NET|SDL2_GFX)_(FOUND|INCLUDE_DIRS|LIBRARIES)' "$work/build/CMakeCache.txt"; then
    fail "the cache holds results of a search for SDL"
fi

echo "== build"
cmake --build "$work/build" --target vellitor_server vellitor_man -j 2 >"$work/build.log" 2>&1 || {
    tail -40 "$work/build.log"
    echo "FAIL: build" >&2
    exit 1
}

echo "== install"
cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log"
prefix=$work/prefix
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$work/build/CMakeCache.txt")
for f in "$libdir/libvellitor_server.a" "$libdir/libvellitor_protocol.a" "$libdir/pkgconfig/vellitor-server.pc" \
    "$libdir/cmake/Vellitor/VellitorConfig.cmake" include/vellitor/server.h include/vellitor/protocol.h \
    share/man/man7/vellitor-protocol.7.gz; do
    [ -f "$prefix/$f" ] || fail "missing $f"
done
programs=$(cd "$prefix" && find . -type f -perm -u+x | sed 's|^\./||')
[ -z "$programs" ] || fail "programs installed without the client: $programs"
for f in bin games share/man/man1/vellitor.1.gz; do
    [ ! -e "$prefix/$f" ] || fail "$f installed without the client"
done

echo "== a game against the install"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/minimal_server" "$src/docs/examples/minimal_server.cpp" \
    $(pkg-config --cflags --libs vellitor-server) || fail "docs/examples/minimal_server.cpp does not build"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "server library installed without the client"
rm -rf "$work"
