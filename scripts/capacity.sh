#!/usr/bin/env bash
# How many vellitor-demo players this machine holds at 30 frames per second,
# measured with light clients (vellitor_crowd: raw sockets that answer every
# request and draw nothing), and what each costs the server; optionally the
# same for an older build of the demo in the same run, to compare the two:
#
#   bash scripts/capacity.sh [--runs R] [--seconds S] [--warmup S] [--game-threads N]
#                            [--baseline REF] [--rtt "MS ..."] [--rtt-players N]
#                            [--threads-at N] [--no-build] [STEP ...]
#
# Builds the demo and the crowd in Release (build-bench). For each step
# (players; default 100 200 400 700 1000) it runs R times (default 3) a fresh
# demo on a port the system picks, with room for every player and no bound
# per address (every player comes from loopback), and the crowd against it
# for S seconds (default 10) after a warm-up (default 3 s): players held at 29
# fps or more, the median and lowest rate, bytes a frame, the server's CPU
# (share of one core), resident memory and threads, and the time a new player
# took to its first frame. Then the first step with 1000 idle connections from
# 32 addresses open while the players play (the lockout attack); the server's
# threads at N players (--threads-at, default 1000; measured once more unless
# N is a step; 0 leaves it out); and the frame rate of a few players
# (--rtt-players, default 20) through a proxy that adds each round trip of
# --rtt (default "0 100 300" ms). Last, a Markdown table of the median and
# range over the runs of each figure, and the raw lines.
#
# --baseline REF also builds the demo of git revision REF (a worktree in
# build-bench-baseline/src, kept and reused; build-bench-baseline/build) and
# runs every measurement for it and for the current tree in turn, baseline
# first, so that both see the same load. The current tree's crowd plays
# both (the wire is the same). Flags go to each demo only when its --help
# lists them: --game-threads N, say, only to a demo that has game threads.
# The machine's other load shows in every figure: run it on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3 seconds=10 warmup=3 baseline='' rtts='0 100 300' rttplayers=20 threadsat=1000 nobuild=''
steps=() userargs=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --no-build) nobuild=1; shift ;;
    --game-threads) userargs+=(--game-threads "$2"); shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --rtt) rtts="$2"; shift 2 ;;
    --rtt-players) rttplayers="$2"; shift 2 ;;
    --threads-at) threadsat="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "capacity.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) steps+=("$1"); shift ;;
  esac
done
[[ ${#steps[@]} -gt 0 ]] || steps=(100 200 400 700 1000)

cores=$(nproc)
current=build-bench
builds=() bins=()  # a label and a demo each, baseline first

describe() {  # a revision's short hash, marked when the tree has changes
  local h; h=$(git -C "$1" rev-parse --short HEAD)
  [[ -z $(git -C "$1" status --porcelain --untracked-files=no) ]] || h+="+changes"
  echo "$h"
}

if [[ -n $baseline ]]; then
  rev=$(git rev-parse --verify --quiet "$baseline^{commit}") || { echo "capacity.sh: no revision $baseline" >&2; exit 2; }
  base=build-bench-baseline
  if [[ -z $nobuild ]]; then
    if [[ -e $base/src/.git ]]; then
      git -C "$base/src" checkout --quiet --detach --force "$rev"
    else
      rm -rf "$base/src"
      git worktree prune
      git worktree add --quiet --detach "$base/src" "$rev"
    fi
    echo "building the baseline demo ($baseline) in $base" >&2
    cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=OFF >/dev/null
    cmake --build "$base/build" -j 2 --target vellitor-demo >/dev/null
  fi
  [[ $(git -C "$base/src" rev-parse HEAD 2>/dev/null) == "$rev" ]] ||
    { echo "capacity.sh: $base/src is not at $baseline; run without --no-build" >&2; exit 1; }
  builds+=("baseline $(git -C "$base/src" rev-parse --short HEAD)")
  bins+=("$base/build/vellitor-demo")
fi
if [[ -z $nobuild ]]; then
  echo "building the current demo and crowd in $current" >&2
  cmake -S . -B "$current" -DCMAKE_BUILD_TYPE=Release -DVELLITOR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$current" -j 2 --target vellitor-demo vellitor_crowd >/dev/null
fi
builds+=("current $(describe .)")
bins+=("$current/vellitor-demo")
crowd=$current/vellitor_crowd
for b in "${bins[@]}" "$crowd"; do
  [[ -x $b ]] || { echo "capacity.sh: $b is not built" >&2; exit 1; }
done

# Each demo's flags, those of ours its --help lists.
demoflags=()
for i in "${!bins[@]}"; do
  help=$("${bins[$i]}" --help)
  flags=()
  want=(--max-players 4000 --max-per-address 0 "${userargs[@]}")
  for ((k = 0; k < ${#want[@]}; k += 2)); do
    if grep -q -- "${want[k]} " <<<"$help"; then
      flags+=("${want[k]}" "${want[k + 1]}")
    else
      echo "note: ${builds[$i]} has no ${want[k]}; not passed" >&2
    fi
  done
  demoflags+=("${flags[*]}")
done

work=$(mktemp -d)
raw=$work/raw  # kind, step, build and the crowd's line, tab-separated
demo='' crowdpid=''
stopdemo() {
  [[ -n $demo ]] || return 0
  kill -TERM "$demo" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
  demo=''
}
cleanup() {
  # The crowd's pid is timeout's, which passes TERM on to it.
  [[ -z $crowdpid ]] || { kill -TERM "$crowdpid" 2>/dev/null || true; wait "$crowdpid" 2>/dev/null || true; }
  stopdemo
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# measure BUILD-INDEX KIND STEP CROWD-ARGS...: a fresh demo of that build, the
# crowd against it once; its line printed and kept.
measure() {
  local i=$1 kind=$2 step=$3 out=$work/demo.out port='' line err l rc=0
  shift 3
  : >"$out"  # there before the demo opens it, for the reads below
  # shellcheck disable=SC2086 # the flags are words without spaces
  "${bins[$i]}" ${demoflags[$i]} 0 >>"$out" 2>/dev/null &
  demo=$!
  for _ in $(seq 100); do
    # Whole lines only (read leaves out a last one not yet ended).
    while IFS= read -r l; do
      if [[ $l =~ listening\ on\ .*:([0-9]+)$ ]]; then port=${BASH_REMATCH[1]}; fi
    done <"$out"
    if [[ -n $port ]] || ! kill -0 "$demo" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [[ -z $port ]]; then
    line="FAILED: the demo did not start within 10 s"
  else
    # The crowd ends on its own after the warm-up, the late player's join
    # (10 s at most) and the measurement; timeout is for a hang.
    timeout -k 5 "$(awk -v w="$warmup" -v s="$seconds" 'BEGIN { print int(w + s + 60) }')" \
      "$crowd" --port "$port" --pid "$demo" --warmup "$warmup" --seconds "$seconds" "$@" \
      >"$work/crowd.out" 2>"$work/crowd.err" &
    crowdpid=$!
    wait "$crowdpid" || rc=$?
    crowdpid=''
    line=$(grep '^players ' "$work/crowd.out" | tail -1 || true)
    err=$(tr '\n' ' ' <"$work/crowd.err" | cut -c1-200)
    if [[ -z $line ]]; then
      line="FAILED: the crowd (port $port) exited with $rc: $err"
    elif [[ -n $err ]]; then
      line="$line | port $port, crowd said: $err"
    fi
    kill -0 "$demo" 2>/dev/null || line="$line (the demo had ended)"
  fi
  stopdemo
  printf '%s\t%s\t%s\t%s\n' "$kind" "$step" "${builds[$i]}" "$line" >>"$raw"
  printf '%-22s %-10s %6s: %s\n' "${builds[$i]}" "$kind" "$step" "$line"
}

echo "$cores cores; load average $(cut -d' ' -f1-3 /proc/loadavg); $runs run(s) a step, ${seconds} s after ${warmup} s of warm-up"
for i in "${!builds[@]}"; do echo "${builds[$i]}: ${bins[$i]} ${demoflags[$i]}"; done
for n in "${steps[@]}"; do
  for _ in $(seq "$runs"); do
    for i in "${!builds[@]}"; do measure "$i" players "$n" --players "$n"; done
  done
done
echo "with 1000 idle connections open (the lockout attack):"
for i in "${!builds[@]}"; do
  measure "$i" idle "${steps[0]}" --players "${steps[0]}" --idle 1000 --sources 32
done
if [[ $threadsat -gt 0 ]] && ! printf '%s\n' "${steps[@]}" | grep -qx "$threadsat"; then
  echo "the server's threads at $threadsat players:"
  for i in "${!builds[@]}"; do measure "$i" threads "$threadsat" --players "$threadsat"; done
fi
if [[ -n ${rtts// /} ]]; then
  echo "$rttplayers players through a delaying proxy:"
  for ms in $rtts; do
    for _ in $(seq "$runs"); do
      for i in "${!builds[@]}"; do measure "$i" "rtt" "$ms" --players "$rttplayers" --rtt-ms "$ms"; done
    done
  done
fi

echo
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
# The table: for each kind, step and build (in the order measured) the
# median over the runs of each figure and its range.
awk -F'\t' -v cores="$cores" -v threadsat="$threadsat" -v rttplayers="$rttplayers" '
function after(s, key,   i, t) {
  i = index(s, key); if (i == 0) return ""
  t = substr(s, i + length(key)); if (!match(t, /^-?[0-9.]+/)) return ""
  return substr(t, 1, RLENGTH) + 0
}
function add(k, name, v) { if (v == "") return; n = ++cnt[k, name]; val[k, name, n] = v }
# The median of the values kept, and their range when they differ.
function fig(k, name, fmt, unit,   n, i, j, a, t, m, s) {
  n = cnt[k, name]; if (n == 0) return "-"
  for (i = 1; i <= n; i++) a[i] = val[k, name, i]
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  m = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  s = sprintf(fmt, m) unit
  if (sprintf(fmt, a[1]) != sprintf(fmt, a[n])) s = s " (" sprintf(fmt, a[1]) "-" sprintf(fmt, a[n]) ")"
  return s
}
{
  k = $1 SUBSEP $2 SUBSEP $3
  if (!(k in seen)) { seen[k] = 1; order[++keys] = k; kind[k] = $1; step[k] = $2; build[k] = $3 }
  runsof[k]++
  if ($4 ~ /^FAILED/) { failed[k]++; next }
  add(k, "players", after($4, "players ")); add(k, "held", after($4, "held>=29fps "))
  add(k, "median", after($4, "fps median ")); add(k, "lowest", after($4, "lowest "))
  add(k, "cpu", after($4, "server cpu ")); add(k, "cpup", after($4, "% of a core ("))
  add(k, "kb", after($4, "MB, ")); add(k, "threads", after($4, "threads "))
  j = after($4, "join "); if (j != "" && j >= 0) add(k, "join", j)
  if ($2 == threadsat && ($1 == "players" || $1 == "threads")) add("t" SUBSEP $3, "threads", after($4, "threads "))
}
END {
  print "| Players | Build | Held at >= 29 fps / connected | Median fps | Lowest fps | Server CPU, one core | CPU a player | RSS a player | Threads | Join |"
  print "|---|---|---|---|---|---|---|---|---|---|"
  for (o = 1; o <= keys; o++) {
    k = order[o]
    what = step[k]
    if (kind[k] == "idle") what = step[k] ", 1000 idle connections"
    if (kind[k] == "rtt") what = rttplayers ", " step[k] " ms round trip"
    if (kind[k] == "threads") what = step[k] " (threads)"
    runsnote = runsof[k] " run" (runsof[k] > 1 ? "s" : "") (failed[k] ? ", " failed[k] " failed" : "")
    printf "| %s | %s (%s) | %s / %s | %s | %s | %s | %s | %s | %s | %s |\n", what, build[k], runsnote,
      fig(k, "held", "%.0f", ""), fig(k, "players", "%.0f", ""), fig(k, "median", "%.1f", ""),
      fig(k, "lowest", "%.1f", ""), fig(k, "cpu", "%.0f", " %"), fig(k, "cpup", "%.3f", " %"),
      fig(k, "kb", "%.0f", " KB"), fig(k, "threads", "%.0f", ""), fig(k, "join", "%.0f", " ms")
  }
  if (threadsat > 0) {
    print ""
    printf "Threads at %s players (at most %d cores + 3 = %d):", threadsat, cores, cores + 3
    sep = " "
    for (o = 1; o <= keys; o++) {
      b = build[order[o]]; if (b in said) continue; said[b] = 1
      k = "t" SUBSEP b
      if (cnt[k, "threads"] == 0) { printf "%s%s not measured", sep, b; sep = "; "; continue }
      most = 0
      for (i = 1; i <= cnt[k, "threads"]; i++) if (val[k, "threads", i] > most) most = val[k, "threads", i]
      printf "%s%s %s, %s", sep, b, fig(k, "threads", "%.0f", ""), most <= cores + 3 ? "within" : "over"
      sep = "; "
    }
    print ""
  }
}' "$raw"
echo
echo "Raw lines (kind, step, build, the crowd's figures):"
cat "$raw"
