#!/usr/bin/env bash
# GetData through the bridge (x64 process, x64 OXAUSB.dll, oxausb-bridge.exe,
# simulated 32-bit DLL) against the same call in a 32-bit process on the same
# unpaced simulated card, under 64-bit Wine, with the counter waveform (whose
# blocks cost almost nothing to make: what is measured is the bridge) and
# with the sine (whose generation dominates). The two sides run in
# alternating rounds (A B B A ...); each round prints its median time per
# call; this script prints the medians over the rounds and their ratio.
#   bench/bridge_bench.sh [rounds, default 16] [calls per batch, default 200] [batches, default 9]
# Needs the builds of the presets mingw and mingw-x64.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-16}
calls=${2:-200}
batches=${3:-9}
. bench/bridge_sides.sh
bridge_sides bridge_getdata_bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((r = 0; r < rounds; ++r)); do
  for waveform in counter sine; do
    export OXAUSB_SIM_CARD=pacing=none,waveform=$waveform
    run_pair "$r" "$waveform" "$calls" "$batches"
  done
done
/usr/bin/python3 - "$out" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
print("waveform  samples  32-bit in-process (ns)  x64 through the bridge (ns)  ratio")
for waveform in ("counter", "sine"):
    for n in ("1", "32767"):
        def med(side):
            return statistics.median(float(r[3]) for r in rows
                                     if r[0] == waveform and r[1] == side and r[2] == n)
        a, b = med("a"), med("b")
        print(f"{waveform:8}  {n:>7}  {a:22.0f}  {b:27.0f}  {b / a:.3f}")
PY
