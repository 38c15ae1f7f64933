#!/usr/bin/env bash
# The quickest look at OXAUSB: installs what the library and the tool need
# (Debian 12), builds just those two in build/default (liboxausb.so over the
# simulated card, and the oxausb tool; no tests), then checks the card,
# describes it, and acquires 3 seconds of 4 channels to out/demo.csv with a
# plot in out/demo.svg. Usage: scripts/demo.sh (JOBS=N to set the build's jobs)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --demo

jobs=${JOBS:-$(nproc)}
tool=build/default/tools/oxausb
if [ ! -f build/default/CMakeCache.txt ]; then
  # A first build: the test suite's targets stay off until `cmake --preset default` turns them on.
  # About 150 s of compiling, spread over the jobs, and a tail that does not spread
  # (measured: bench/demo_first_output.sh).
  estimate=$(((150 / jobs + 10 + 2) / 5 * 5))
  echo "=== building the library and the tool with $jobs jobs: about $estimate s (first time only) ==="
  cmake --preset default -DOXAUSB_BUILD_TESTS=OFF >/dev/null
else
  echo "=== building the library and the tool (only what changed) ==="
fi
cmake --build --preset default -j "$jobs" --target oxausb_tool   # the tool, and the library it links
mkdir -p out

echo
echo "\$ oxausb check"
"$tool" check
echo
echo "\$ oxausb info"
"$tool" info
echo
echo "\$ oxausb acquire --channels 4 --rate 10240 --gain 1 --duration 3 -o out/demo.csv --plot out/demo.svg"
"$tool" acquire --channels 4 --rate 10240 --gain 1 --duration 3 -o out/demo.csv --plot out/demo.svg
echo
echo "samples: $(pwd)/out/demo.csv"
echo "plot:    $(pwd)/out/demo.svg"
echo "tool:    $(pwd)/$tool (try: $tool acquire --help)"
