#!/usr/bin/env bash
# Fuzzes the client's packet handling with libFuzzer, ASan and UBSan:
#
#   bash scripts/fuzz.sh [SECONDS [LIBFUZZER_OPTION...]]
#   FUZZ_TARGET=NAME bash scripts/fuzz.sh ...
#
# Targets (fuzz/fuzz_NAME.cpp, corpus in fuzz/corpus/NAME/): packets (the
# client, the default), server_replies (a hostile client against a server
# session: greeting, PROXY header through the gate, replies, paced frames,
# byte cap), proxy_header (the PROXY protocol header parser), status_port
# (the health and metrics port over loopback), recording and framer (the
# recording format's reader and the recorder's framer).
#
# Builds fuzz_packets (or fuzz_$FUZZ_TARGET) with clang in build-fuzz (installing clang and its
# fuzzer runtime if missing) and runs it for SECONDS (default 60) on a working
# copy of fuzz/corpus/packets (or the target's own corpus), in one process per core (-fork), with hang
# detection on (-timeout). Further arguments go to libFuzzer and win over the
# ones here (e.g. -fork=1). The inputs it finds stay in build-fuzz/corpus/packets
# for the next run.
#
# A finding is a file in build-fuzz/findings/: crash-* (a crash or a sanitizer
# report; the run stops there), timeout-* (one input ran longer than the
# time-out; the run goes on) or oom-* / leak-*. The script lists them and fails.
# Replay one with build-fuzz/fuzz_packets FILE (or fuzz_$FUZZ_TARGET), minimise it with
# -minimize_crash=1, fix the fault, and add the input to fuzz/corpus/<target>/
# so that CTest replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${FUZZ_TARGET:-packets}
if [ ! -f "fuzz/fuzz_$target.cpp" ] || [ ! -d "fuzz/corpus/$target" ]; then
    echo "fuzz.sh: no target '$target' (fuzz/fuzz_$target.cpp and fuzz/corpus/$target/)" >&2
    exit 2
fi
seconds=${1:-60}
shift || true
dir=build-fuzz

bash scripts/install-deps.sh clang libclang-rt-dev

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVELLITOR_BUILD_FUZZERS=ON -DVELLITOR_BUILD_TESTS=OFF
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "fuzz_$target"

corpus=$dir/corpus/$target
findings=$dir/findings
mkdir -p "$corpus" "$findings"
cp fuzz/corpus/"$target"/* "$corpus"/
before=$(ls "$findings")

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# For the client's packet stream:
# -max_len: room for the largest seeds (a 257 KB image block) and then some.
# -timeout: the slowest inputs of that length we could make (320 KB of 256 x
# 256 images, of keyboard requests, or one image that LZ4 expands to 80 MB)
# take 2 s of CPU and 5 s on a busy machine; a hang runs for ever. The client may
# allocate as much as the input can fill (the target caps it, about 85 MB):
# one allocation or a resident size above 2 GB is out of memory. The seeds
# stay even where they add no coverage (the large ones are there for their
# size), and fast inputs get more of the mutations: a few large ones would
# otherwise take most of the time.
options=(-timeout=60 -malloc_limit_mb=2048 -rss_limit_mb=2048)
# The server library's targets take a few milliseconds an input at most
# (server_replies's client waits 2 ms in all, and its sessions' time-outs,
# a second, are never reached): 10 s is a hang.
case "$target" in
server_replies | proxy_header | status_port) options=(-timeout=10 -malloc_limit_mb=2048 -rss_limit_mb=2048) ;;
esac
if [ "$target" = packets ]; then
    options=(-max_len=327680 -timeout=120 -malloc_limit_mb=2048 -rss_limit_mb=2048 -dict=fuzz/packets.dict
        -keep_seed=1 -entropic_scale_per_exec_time=1)
fi
status=0
"$dir/fuzz_$target" -fork="$(nproc 2>/dev/null || echo 2)" -max_total_time="$seconds" "${options[@]}" \
    -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus" || status=$?

new=$(comm -13 <(echo "$before") <(ls "$findings"))
if [ -n "$new" ]; then
    echo "fuzz.sh: findings in $findings/:"
    echo "$new" | sed 's/^/  /'
    echo "fuzz.sh: replay one with $dir/fuzz_$target $findings/FILE"
    exit 1
fi
exit "$status"
