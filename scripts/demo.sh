#!/usr/bin/env bash
# Plays the demo: installs what is missing, builds the client and the demo game
# server (Release, nothing else), starts the server on 127.0.0.1 and a client
# against it, and leaves a screenshot of the game as PNG.
#
# With a display the game opens in a window; closing it stops everything.
# Without one the client runs headless for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build=$root/build-demo
jobs=$(nproc 2>/dev/null || echo 2)
echo "== building the client and the demo in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=OFF \
    -DVELLITOR_BUILD_SERVER=ON -DVELLITOR_BUILD_DEMO=ON >/dev/null
cmake --build "$build" -j "$jobs" --target vellitor vellitor-demo vellitor-shot

work=$(mktemp -d /tmp/vellitor-demo-XXXXXX)
shot=$build/vellitor-demo.png
rm -f "$shot"
server_pid=""
client_pid=""

stop() {  # stop PID: SIGTERM, then wait for it
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
    fi
    if [ -n "$1" ]; then wait "$1" 2>/dev/null || true; fi
}
finish() {
    stop "$client_pid"
    stop "$server_pid"
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Starts the server on port $1; true once it says where it listens.
start_server() {
    : >"$work/server.out"
    "$build/vellitor-demo" "$1" >"$work/server.out" &
    server_pid=$!
    for _ in $(seq 100); do
        if grep -q "listening on" "$work/server.out"; then return 0; fi
        if ! kill -0 "$server_pid" 2>/dev/null; then
            wait "$server_pid" 2>/dev/null || true
            server_pid=""
            return 1
        fi
        sleep 0.1
    done
    return 1
}
if ! start_server 7000; then
    echo "== port 7000 is taken: the system picks one"
    if ! start_server 0; then
        echo "the demo server did not start" >&2
        exit 1
    fi
fi
port=$(sed -n 's/^vellitor-demo listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/server.out")
echo "== the demo server listens on 127.0.0.1:$port"
echo "   a second player joins the same sky with: $build/vellitor 127.0.0.1 $port"

# Runs a client without a display for $1 seconds and turns its last frame into the screenshot.
headless_shot() {
    mkdir -p "$work/frames"
    (cd "$work/frames" && SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 SDL_AUDIODRIVER=dummy \
        exec "$build/vellitor" 127.0.0.1 "$port" >"$work/client.log" 2>&1) &
    client_pid=$!
    sleep "$1"
    stop "$client_pid"
    client_pid=""
    local last
    last=$(find "$work/frames" -name 'SDL_window*.bmp' | sort -V | tail -n 1)
    if [ -z "$last" ]; then
        echo "the client presented no frame; its log:" >&2
        cat "$work/client.log" >&2
        return 1
    fi
    "$build/vellitor-shot" "$last" "$shot"
}

# A screenshot of the client's window, once the game has run for a moment.
window_shot() {
    local win
    sleep 3
    for _ in 1 2 3 4 5; do
        kill -0 "$client_pid" 2>/dev/null || return 1
        win=$(timeout 5 xdotool search --onlyvisible --pid "$client_pid" 2>/dev/null | tail -n 1 || true)
        if [ -n "$win" ] && "$build/vellitor-shot" --window "$win" "$shot" 2>/dev/null; then return 0; fi
        sleep 0.5
    done
    return 1
}

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "== playing on display $DISPLAY"
    echo "   arrows or WASD move, click or Space shoots, F2 or R resizes, C puts the window back;"
    echo "   your ship is the ringed one; close the window to stop"
    "$build/vellitor" 127.0.0.1 "$port" &
    client_pid=$!
    if ! window_shot; then
        # Closed too soon to be seen: take the picture without a display.
        kill -0 "$client_pid" 2>/dev/null || headless_shot 3
    fi
    if [ -n "$client_pid" ]; then wait "$client_pid" || true; fi
    client_pid=""
    echo "== the window was closed"
else
    echo "== no usable display (DISPLAY=${DISPLAY:-unset}): running the client headless for 4 seconds"
    headless_shot 4
fi

stop "$server_pid"
server_pid=""
if [ -f "$shot" ]; then
    echo "== screenshot: $shot"
else
    echo "no screenshot was taken" >&2
    exit 1
fi
