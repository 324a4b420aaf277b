#!/usr/bin/env bash
# How many vellitor-demo players this machine holds at 30 frames per second,
# measured with light clients (vellitor_crowd: raw sockets that answer every
# request and draw nothing), and what each costs the server:
#
#   bash scripts/capacity.sh [--runs R] [--seconds S] [--game-threads N] [STEP ...]
#
# Builds the demo and the crowd in Release (build-bench), starts the demo on a
# free port with room for every step (and no bound per address: every
# player comes from loopback), and for each step (players; default
# 100 200 400 700 1000) runs the crowd R times (default 3) for S seconds
# (default 10) after a warm-up, printing one line a run: players held at 29
# fps or more, the median and lowest rate, bytes a frame, the server's CPU
# (share of one core), resident memory and threads, and the time a new
# player took to its first frame. Then the same with 1000 idle connections
# from 32 addresses open while the players play (the lockout attack).
# --game-threads passes on to the demo (default: one a core; 0: a thread
# for each player, to compare the two). The machine's other load shows in
# every figure: run it on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3 seconds=10 steps=() demoargs=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --no-build) nobuild=1; shift ;;
    --game-threads) demoargs+=(--game-threads "$2"); shift 2 ;;
    *) steps+=("$1"); shift ;;
  esac
done
[[ ${#steps[@]} -gt 0 ]] || steps=(100 200 400 700 1000)

dir=build-bench
if [[ -z "${nobuild:-}" ]]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" -j 2 --target vellitor-demo vellitor_crowd >/dev/null
fi

out=$(mktemp)
"$dir/vellitor-demo" --max-players 4000 --max-per-address 0 "${demoargs[@]}" 0 >"$out" 2>/dev/null &
demo=$!
trap 'kill "$demo" 2>/dev/null; wait "$demo" 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
port=$(grep -o '[0-9]*$' "$out")
echo "vellitor-demo pid $demo port $port; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"

for n in "${steps[@]}"; do
  for r in $(seq "$runs"); do
    "$dir/vellitor_crowd" --port "$port" --pid "$demo" --players "$n" --seconds "$seconds" --warmup 3
  done
done
echo "with 1000 idle connections open (the lockout attack):"
"$dir/vellitor_crowd" --port "$port" --pid "$demo" --players "${steps[0]}" --idle 1000 --sources 32 \
  --seconds "$seconds" --warmup 3
