#!/usr/bin/env bash
# The 32-bit Windows build and its tests under Wine: installs what is missing,
# then configures, builds and tests the preset mingw (build/mingw). Extra
# arguments go to ctest (e.g. -R sdk -V). Usage: scripts/windows-tests.sh [ctest args]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-windows-deps.sh
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$(nproc)"
ctest --preset mingw "$@"
