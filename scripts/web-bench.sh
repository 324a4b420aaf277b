#!/usr/bin/env bash
# Measures the web client against the native client in one run and prints
# the figures (median and range of RUNS runs, default 3):
#
#   bash scripts/web-bench.sh [RUNS]
#
# Frames per second on a streamed 640x480 image per frame and on 1020 shapes
# per frame (300 frames each), the web client in headless Chromium through
# the gateway, the native client on SDL's dummy driver; then the round trip of
# PKT_REFRESH and its KEEP_ALIVE for both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build-web
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=ON -DVELLITOR_BUILD_WEB=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vellitor vellitor-web vellitor_web_make_recordings
mkdir -p "$build/web/bench"
"$build/vellitor_web_make_recordings" --bench "$build/web/bench" 300
VELLITOR_WEB_NPM=$PWD/$build/web/npm VELLITOR_BIN=$PWD/$build/vellitor VELLITOR_WEB=$PWD/$build/vellitor-web \
    node web/bench/web_bench.cjs "$build/web/bench" "${1:-3}"
