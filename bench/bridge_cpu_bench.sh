#!/usr/bin/env bash
# Processor time of a GetData loop at 204800 samples per second on the paced
# simulated card (a 204800 model), blocks of 1, 2, 5, 10, 20 and 100 ms: a
# 64-bit process through the x64 DLL and the bridge against the same loop in
# a 32-bit process, under 64-bit Wine, in alternating rounds (A B B A ...).
# Prints, per block length, the medians over the rounds of the calling
# process's share of a processor and of everything's (the calling process,
# the bridge and the Wine server), and their ratios.
#   bench/bridge_cpu_bench.sh [rounds, default 6] [seconds per run, default 2]
# Needs the builds of the presets mingw and mingw-x64.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-6}
seconds=${2:-2}
. bench/bridge_sides.sh
bridge_sides bridge_cpu_bench
export OXAUSB_SIM_CARD=model=26,messages=print
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((r = 0; r < rounds; ++r)); do
  for ms in 1 2 5 10 20 100; do
    run_pair "$r" "$ms" "$ms" "$seconds"
  done
done
/usr/bin/python3 - "$out" <<'PY'
import statistics, sys
rows = [line.split()[1:] for line in open(sys.argv[1]) if line.strip()]
print("block  32-bit process  x64 process  ratio   32-bit + server  x64 + bridge + server  ratio")
for ms in ("1", "2", "5", "10", "20", "100"):
    def med(side, f):
        return statistics.median(f([float(x) for x in r[2:]]) for r in rows if r[0] == side and r[1] == ms)
    a, b = med("a", lambda v: v[0]), med("b", lambda v: v[0])
    ta, tb = med("a", sum), med("b", sum)
    print(f"{ms:>3} ms  {100*a:13.2f}%  {100*b:10.2f}%  {b/a:5.2f}   {100*ta:14.2f}%  {100*tb:20.2f}%  {tb/ta:5.2f}")
PY
