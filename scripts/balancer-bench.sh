#!/usr/bin/env bash
# Game servers behind HAProxy against direct connections, measured:
#
#   bash scripts/balancer-bench.sh [vellitor_bench balancer options]
#
# Builds vellitor_bench (with vellitor-demo and vellitor_crowd) in Release
# (build-bench) and runs its balancer suite: Debian's haproxy from
# deploy/haproxy.cfg on loopback (ports the system picks) in front of two game
# servers, beside one server reached directly, in the same run. By default
# 3 runs of 4 s for each row, about 3 minutes; --quick runs everything once
# and briefly; --help lists the options. Install haproxy first
# (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v haproxy >/dev/null || [[ -x /usr/sbin/haproxy ]] || {
  echo "haproxy is not installed: run scripts/install-deps.sh" >&2
  exit 1
}
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=OFF -DVELLITOR_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j 2 --target vellitor_bench vellitor-demo vellitor_crowd >/dev/null
exec "$dir/vellitor_bench" balancer "$@"
