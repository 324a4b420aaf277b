#!/usr/bin/env bash
# Measures the server's log and its health port under floods and prints the
# tables (vellitor_bench flood, bench/flood.cpp):
#
#   bash scripts/flood-bench.sh [--quick]
#
# The log: lines written a second, drop notices among them, and whether
# every line given is written or counted, for three inputs. The health port:
# checks answered among a crowd of 1,000 connections that say nothing or
# only the start of a request, and how long the answers took. About four
# minutes; --quick, under one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=OFF -DVELLITOR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target vellitor_bench
exec "$build/vellitor_bench" flood "$@"
