#!/usr/bin/env bash
# The quickest look at OXAUSB: installs what is missing (Debian 12), builds the
# `default` preset (liboxausb.so over the simulated card, and the oxausb tool),
# then checks the card, describes it, and acquires 3 seconds of 4 channels to
# out/demo.csv with a plot in out/demo.svg. Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "=== build (preset default) ==="
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
tool=build/default/tools/oxausb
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
