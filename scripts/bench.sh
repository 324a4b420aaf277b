#!/usr/bin/env bash
# Measures the client against its limits and prints the table:
#
#   bash scripts/bench.sh [vellitor_bench client options]
#
# Installs what is missing, builds the client and the benchmark in Release
# (build-bench), and runs every workload of its client suite: by default 5 runs of 1 s per
# measurement and a one-minute mixed session, about 3 minutes in all.
# --quick runs everything once and briefly; --help lists the options.
# --capacity [scripts/capacity.sh options] measures the server instead. The
# other suites: build-bench/vellitor_bench --help.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The server's side: players held by vellitor-demo, with light clients.
if [[ "${1:-}" == "--capacity" ]]; then
  shift
  exec bash scripts/capacity.sh "$@"
fi

dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=OFF -DVELLITOR_BUILD_BENCH=ON
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target vellitor vellitor_bench
exec "$dir/vellitor_bench" client "$@"
