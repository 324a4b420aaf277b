#!/usr/bin/env bash
# The installed tree as a user and a game author meet it:
#
#   install_test.sh BUILD_DIR SOURCE_DIR PROGRAMS
#
# installs BUILD_DIR into a temporary prefix and moves it elsewhere (the
# CMake package and the pkg-config file must follow), then checks that the
# programs (PROGRAMS, a :-list such as bin/vellitor:games/vellitor-demo) are
# there and nothing else is, the permissions, that every relative link of the
# installed Markdown finds its file installed (doc_links.sh), that every man
# page renders without a warning, and builds one_frame.cpp twice outside the
# repository, with find_package(Vellitor) and with pkg-config, and plays each
# against the installed client without a display.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
IFS=':' read -r -a programs <<<"$3"

work=$(mktemp -d /tmp/vellitor-package-XXXXXX)
pids=()
finish() {
    local pid
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    if [ -n "${VELLITOR_KEEP_TEST_DIRS:-}" ]; then
        echo "kept $work"
    else
        rm -rf "$work"
    fi
}
trap finish EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

echo "== install"
cmake --install "$build" --prefix "$work/staging" >"$work/install.log"
mv "$work/staging" "$work/prefix"
prefix=$work/prefix

# The programs, and no other executable anywhere: test programs, benchmarks
# and fuzzers stay in the build.
expected=$(printf '%s\n' "${programs[@]}" | sort)
found=$(cd "$prefix" && find . -type f -perm -u+x | sed 's|^\./||' | sort)
if [ "$found" != "$expected" ]; then
    fail "installed programs: expected [$(echo $expected)], found [$(echo $found)]"
fi
for f in include/vellitor/protocol.h include/vellitor/types.h include/vellitor/byteorder.h \
    include/vellitor/encode.h include/vellitor/decode.h include/vellitor/server.h include/vellitor/session.h \
    include/vellitor/draw.h include/vellitor/input.h include/vellitor/error.h include/vellitor/log.h \
    include/vellitor/world.h include/vellitor/keys.h include/vellitor/text.h include/vellitor/audio.h \
    include/vellitor/signals.h include/vellitor/canvas.h share/doc/vellitor/copyright \
    share/doc/vellitor/server.md share/doc/vellitor/reference/server.md; do
    [ -f "$prefix/$f" ] || fail "missing $f"
done
if [ -f "$src/tools/wireshark/vellitor.lua" ]; then
    cmp -s "$src/tools/wireshark/vellitor.lua" "$prefix/share/vellitor/wireshark/vellitor.lua" ||
        fail "the Wireshark dissector is not in share/vellitor/wireshark"
fi
bad_modes=$(cd "$prefix" && find . -mindepth 1 \( -type d -o -perm -u+x \) ! -perm 0755 -o -type f ! -perm -u+x ! -perm 0644)
[ -z "$bad_modes" ] || fail "neither 0755 (directories, programs) nor 0644: $bad_modes"
# Nothing may point back into the source or build tree.
leaks=$(grep -rlF -e "$src" -e "$build" "$prefix" --include='*.cmake' --include='*.pc' || true)
[ -z "$leaks" ] || fail "paths of the build machine in: $leaks"

echo "== documents"
# Each guide's links, as a reader of the installed copy follows them.
bash "$src/tests/package/doc_links.sh" "$prefix" || fail "installed documents link files that are not installed"

echo "== man pages"
pages=$(find "$prefix/share/man" -type f -name '*.gz' | sort)
for p in "${programs[@]}"; do
    name=$(basename "$p")
    ls "$prefix"/share/man/man[16]/"$name".[16].gz >/dev/null 2>&1 || fail "no man page for $name"
done
[ -f "$prefix/share/man/man7/vellitor-protocol.7.gz" ] || fail "no vellitor-protocol(7)"
for page in $pages; do
    gzip -t "$page" || fail "$page is not gzip"
    # man-db's own check: a NAME section whatis can read.
    lexgrog "$page" >/dev/null || fail "$(basename "$page"): no NAME line whatis can read"
    warnings=$(MANROFFSEQ='' MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page") renders with warnings: $warnings"
done
# The protocol page's packet table against the installed header.
table=$(zcat "$prefix/share/man/man7/vellitor-protocol.7.gz")
while read -r name value; do
    # From a here-string, not a pipe: grep -q leaves at the first match, and
    # under pipefail the writer's SIGPIPE would fail a row that is there.
    grep -qP "^$value\t$name\t" <<<"$table" || fail "vellitor-protocol(7) has no row $value $name"
done < <(sed -nE 's/^ *(PKT_[A-Z_]+) = (0x[0-9A-F]+),.*/\1 \2/p' "$prefix/include/vellitor/protocol.h")

# Plays one_frame ($1) against the installed client in $2: the frame lands as
# a BMP of the server's colour, the client ends with status 0 on SIGTERM (the
# player closing the window) and the server then with 0 as well.
play() {
    local server=$1 dir=$2 port="" server_pid client_pid status
    mkdir -p "$dir/frames"
    "$server" 0 >"$dir/server.out" 2>"$dir/server.err" &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 200); do
        port=$(sed -n 's/^listening on port \([0-9][0-9]*\)$/\1/p' "$dir/server.out")
        [ -n "$port" ] && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$port" ]; then
        fail "$server did not listen: $(cat "$dir/server.err")"
        return
    fi
    (cd "$dir/frames" && SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 SDL_AUDIODRIVER=dummy \
        exec "$prefix/bin/vellitor" 127.0.0.1 "$port" >"$dir/client.log" 2>&1) &
    client_pid=$!
    pids+=("$client_pid")
    for _ in $(seq 300); do
        grep -q '^presented$' "$dir/server.out" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q '^presented$' "$dir/server.out"; then
        fail "no frame presented; server: $(cat "$dir/server.err"); client: $(cat "$dir/client.log")"
        return
    fi

    local frame
    frame=$(find "$dir/frames" -name 'SDL_window*.bmp' | sort | head -n 1)
    if [ -z "$frame" ]; then
        fail "the client saved no frame"
    else
        # Every pixel is 0x12 0x34 0x56; a BMP stores blue, green, red.
        local offset pixel
        offset=$(od -An -tu4 -j10 -N4 "$frame" | tr -d ' ')
        pixel=$(od -An -tx1 -j"$offset" -N3 "$frame" | tr -d ' ')
        [ "$pixel" = "563412" ] || fail "the frame's first pixel is $pixel (blue green red), not 563412"
    fi

    kill -TERM "$client_pid"
    status=0
    timeout 20 tail --pid="$client_pid" -f /dev/null || fail "the client did not end on SIGTERM"
    wait "$client_pid" || status=$?
    [ "$status" -eq 0 ] || fail "the client ended with status $status: $(cat "$dir/client.log")"
    status=0
    timeout 20 tail --pid="$server_pid" -f /dev/null || fail "the server did not end when the player left"
    wait "$server_pid" || status=$?
    [ "$status" -eq 0 ] || fail "the server ended with status $status: $(cat "$dir/server.err")"
    grep -q '^the player left$' "$dir/server.out" || fail "the server did not see the player leave"
}

echo "== find_package(Vellitor)"
consumer=$work/cmake
if cmake -S "$src/tests/package/consumer" -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 &&
    cmake --build "$consumer" >>"$work/cmake.log" 2>&1; then
    play "$consumer/one_frame" "$work/run-cmake"
else
    cat "$work/cmake.log" >&2
    fail "the find_package(Vellitor) project did not build"
fi

echo "== pkg-config vellitor-server"
pcdir=$(dirname "$(find "$prefix" -name vellitor-server.pc)")
export PKG_CONFIG_PATH=$pcdir
if pkg-config --validate vellitor-server; then
    # Static libraries, but a plain --libs names liblz4 and threads too.
    flags=$(pkg-config --cflags --libs vellitor-server)
    if c++ -std=c++17 -O2 -o "$work/one_frame_pc" "$src/tests/package/one_frame.cpp" $flags; then
        play "$work/one_frame_pc" "$work/run-pkg-config"
    else
        fail "the pkg-config build failed (flags: $flags)"
    fi
else
    fail "vellitor-server.pc does not validate"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
