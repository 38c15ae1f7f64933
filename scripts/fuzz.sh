#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, -fsanitize=fuzzer,address,undefined)
# in build/fuzz and runs every target that build produces, each for SECONDS
# (default 10) from its committed seed corpus. New inputs collect in
# build/fuzz/corpus/<target>; a crash or leak is saved in
# build/fuzz/findings/<target>/ and fails the run.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
dir=build/fuzz
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOXAUSB_SANITIZE=fuzzer -DOXAUSB_BUILD_TESTS=OFF -DOXAUSB_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target oxausb_fuzzers

failed=()
for seeds_file in "$dir"/fuzzers/*.corpus; do
  fuzzer=${seeds_file%.corpus}
  name=$(basename "$fuzzer")
  work=$dir/corpus/$name
  findings=$dir/findings/$name
  mkdir -p "$work" "$findings"
  log=$dir/$name.log
  if "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$(cat "$seeds_file")" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$name: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    echo "$name: FAILED (log: $log)"
    tail -n 30 "$log"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
