#!/usr/bin/env bash
# Fuzzes the client's packet handling with libFuzzer, ASan and UBSan:
#
#   bash scripts/fuzz.sh [SECONDS [LIBFUZZER_OPTION...]]
#   FUZZ_TARGET=server_replies bash scripts/fuzz.sh ...   (the server library)
#
# Builds fuzz_packets (or fuzz_$FUZZ_TARGET) with clang in build-fuzz
# (installing clang and its fuzzer runtime if missing) and runs it for SECONDS
# (default 60) on a working copy of fuzz/corpus/packets (or of the target's
# own corpus); further arguments go to libFuzzer (e.g.
# -len_control=0 to try inputs of every length from the start). The inputs it
# finds stay in build-fuzz/corpus/packets for the next run. A crash, leak or
# sanitizer report leaves its input in build-fuzz/findings/ and makes the
# script fail: replay it with build-fuzz/fuzz_packets FILE, minimise it with
# -minimize_crash=1, and add it to fuzz/corpus/packets/ so that CTest replays
# it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${FUZZ_TARGET:-packets}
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

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# -max_len: the whole input must fit the loopback socket buffers (the target
# writes it before the client reads). The client may rightly allocate up to
# 2 GB for one payload (the target caps its allocations at 32 MB): only a
# single allocation or a resident size above 4 GB counts as out of memory.
exec "$dir/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -malloc_limit_mb=4096 -rss_limit_mb=4096 \
    -timeout=60 -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus"
