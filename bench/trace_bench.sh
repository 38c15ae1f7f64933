#!/bin/sh
# GetData(32767) on the unpaced counter card: this build with recording off
# (A), with recording on (B), and the build before the trace existed (C,
# commit 99266c1, built in a folder of its own), in alternating rounds
# (A B C C B A ...), one process per round; then the trace's own figures
# (trace_bench: size per second at full rate, replay of 1,000,000 blocks).
#
# WAVEFORM=sine takes the sine card for the three sides (the counter's samples
# cost least to make, so its ratios are the strictest).
#
#   [WAVEFORM=sine] bash bench/trace_bench.sh [ROUNDS] [BASELINE_DIR]
set -eu
rounds=${1:-15}
base=${2:-${TMPDIR:-/tmp}/oxausb-trace-baseline}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-6}

cmake --preset bench -S "$root" >/dev/null
cmake --build "$root/build/bench" -j "$jobs" --target trace_getdata_round trace_bench >/dev/null
current=$root/build/bench/bench/trace_getdata_round

# The baseline: its core and simulator, and this round program built over them
# (again when the round program changed).
if [ ! -f "$base/build/liboxausb_core.a" ]; then
  rm -rf "$base/src" && mkdir -p "$base/src"
  git -C "$root" archive 99266c1 | tar -x -C "$base/src"
  cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DOXAUSB_BUILD_TESTS=OFF \
    -DOXAUSB_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$base/build" -j "$jobs" --target oxausb_core oxausb_platform_sim >/dev/null
fi
if [ ! -x "$base/trace_getdata_round" ] ||
  [ "$root/bench/trace_getdata_round.cpp" -nt "$base/trace_getdata_round" ]; then
  g++ -std=c++20 -O2 -DNDEBUG -I"$base/src" -I"$base/src/include" -DOXAUSB_BUILDING_LIBRARY \
    "$root/bench/trace_getdata_round.cpp" -o "$base/trace_getdata_round" \
    -Wl,--whole-archive "$base/build/liboxausb_core.a" -Wl,--no-whole-archive \
    "$base/build/platform/sim/liboxausb_platform_sim.a" -lpthread
fi
baseline=$base/trace_getdata_round

waveform=${WAVEFORM:-counter}
case $waveform in
  counter) args="" ;;
  sine) args="4000 sine" ;;
  *) echo "WAVEFORM is counter or sine" >&2; exit 2 ;;
esac
trace=${TMPDIR:-/tmp}/oxausb-trace-bench-$$.trace
off="" on="" before=""
run() { # side -> ns per call
  case $1 in
    A) "$current" $args ;;
    B) OXAUSB_TRACE=$trace "$current" $args ;;
    C) "$baseline" $args ;;
  esac
}
i=0
while [ $i -lt "$rounds" ]; do
  if [ $((i % 2)) -eq 0 ]; then order="A B C"; else order="C B A"; fi
  for side in $order; do
    value=$(run $side)
    case $side in
      A) off="$off $value" ;;
      B) on="$on $value" ;;
      C) before="$before $value" ;;
    esac
  done
  i=$((i + 1))
done
rm -f "$trace"
median() { printf '%s\n' $1 | sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
m_off=$(median "$off") m_on=$(median "$on") m_before=$(median "$before")
echo "GetData(32767), unpaced $waveform card, medians of $rounds rounds (ns per call):"
echo "  recording off $m_off, recording on $m_on, build before the trace $m_before"
awk -v a="$m_off" -v b="$m_on" -v c="$m_before" 'BEGIN {
  printf "  on / off: %.3f (goal <= 1.05)\n  off / before: %.4f (goal <= 1.005)\n", b / a, a / c }'
"$root/build/bench/bench/trace_bench"
