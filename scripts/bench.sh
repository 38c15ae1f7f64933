#!/usr/bin/env bash
# Builds the benchmarks in Release and reports GetData's cost over the direct
# driver calls for each block size. Usage: scripts/bench.sh [extra benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
out=build/bench/getdata_bench.json
build/bench/bench/getdata_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
print("\nsamples  GetData(ns)  direct(ns)  library overhead")
for n in (1, 256, 4096, 32767):
    lib = runs.get(f"BM_GetData/{n}_median"); direct = runs.get(f"BM_DirectDriverCalls/{n}_median")
    if lib and direct:
        print(f"{n:7d}  {lib:11.0f}  {direct:10.0f}  {100 * (lib / direct - 1):+6.2f}%  (ratio {lib / direct:.4f})")
PY

# The Python package's read against the same GetData from C++ (bench/python_read_bench.py).
echo
/usr/bin/python3 bench/python_read_bench.py || echo "python_read_bench: a goal is not met (see above)"
# What a ctypes package cannot go below, and what a read through the reader thread costs.
echo
/usr/bin/python3 bench/python_floor_bench.py || echo "python_floor_bench: failed (see above)"

echo
echo "The simulated card's goals (alternating rounds, medians):"
build/bench/bench/sim_bench
