#!/usr/bin/env bash
# Plays the demo in a browser: installs what is missing, builds the gateway,
# the web client and the demo game server (Release, in build-web), starts the
# demo and vellitor-web in front of it, and prints the URL to open.
#
# With a display and a browser the page opens there; Ctrl-C stops everything.
# Without one it plays a few seconds in headless Chromium and prints the path
# of a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build=$root/build-web
jobs=$(nproc 2>/dev/null || echo 2)
echo "== building the gateway, the web client and the demo in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=OFF -DVELLITOR_BUILD_SERVER=ON \
    -DVELLITOR_BUILD_DEMO=ON -DVELLITOR_BUILD_WEB=ON >/dev/null
cmake --build "$build" -j "$jobs" --target vellitor-web vellitor-demo

work=$(mktemp -d /tmp/vellitor-web-XXXXXX)
shot=$build/vellitor-web.png
server_pid=""
gateway_pid=""
stop() {  # stop PID: SIGTERM, then wait for it
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then kill -TERM "$1" 2>/dev/null || true; fi
    if [ -n "$1" ]; then wait "$1" 2>/dev/null || true; fi
}
finish() {
    stop "$gateway_pid"
    stop "$server_pid"
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Starts "$@" with its output in $out; true once a line matches $pattern.
started() {
    local out=$1 pattern=$2
    shift 2
    "$@" >"$out" 2>&1 &
    last_pid=$!
    for _ in $(seq 100); do
        if grep -q "$pattern" "$out"; then return 0; fi
        if ! kill -0 "$last_pid" 2>/dev/null; then return 1; fi
        sleep 0.1
    done
    return 1
}

# The gateway names each browser in a PROXY header, which the demo takes from
# it: the demo's log and its bound per address see browsers, not the gateway.
if started "$work/server.out" "listening on" "$build/vellitor-demo" --proxy-from 127.0.0.1 7000 ||
    started "$work/server.out" "listening on" "$build/vellitor-demo" --proxy-from 127.0.0.1 0; then
    server_pid=$last_pid
else
    echo "the demo server did not start:" >&2
    cat "$work/server.out" >&2
    exit 1
fi
port=$(sed -n 's/^vellitor-demo listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/server.out")

if started "$work/gateway.out" "^open " "$build/vellitor-web" --listen 127.0.0.1:8080 --backend "127.0.0.1:$port" \
    --send-proxy ||
    started "$work/gateway.out" "^open " "$build/vellitor-web" --listen 127.0.0.1:0 --backend "127.0.0.1:$port" \
        --send-proxy; then
    gateway_pid=$last_pid
else
    echo "the gateway did not start:" >&2
    cat "$work/gateway.out" >&2
    exit 1
fi
url=$(sed -n 's/^open \(http[^ ]*\) in a browser$/\1/p' "$work/gateway.out")
echo "== the demo server listens on 127.0.0.1:$port, the gateway in front of it on $url"
echo "== open $url"

if [ -n "${DISPLAY:-}" ] && command -v xdg-open >/dev/null 2>&1 && xdpyinfo >/dev/null 2>&1; then
    xdg-open "$url" >/dev/null 2>&1 || true
    echo "   arrows or WASD move, click or Space shoots, F2 or R resizes; Ctrl-C here stops the demo"
    wait "$gateway_pid"
else
    echo "== no display: playing a few seconds in headless Chromium"
    rm -f "$shot"
    VELLITOR_WEB_NPM=$build/web/npm node web/tests/screenshot.cjs "$url" "$shot"
    echo "== screenshot: $shot"
fi
