#!/usr/bin/env bash
# The whole test suite: Linux build over the simulated card (plain, with
# AddressSanitizer and UndefinedBehaviorSanitizer, with ThreadSanitizer), and
# the 32-bit Windows DLLs under Wine. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
bash scripts/install-deps.sh
if [ -f scripts/install-windows-deps.sh ]; then
  bash scripts/install-windows-deps.sh
fi

run_preset() {
  local preset=$1
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

run_preset default
run_preset asan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_preset tsan
if grep -q '"name": "mingw"' CMakePresets.json; then
  run_preset mingw
fi
# The x64 DLL over the bridge that the mingw stage built, in a 64-bit Wine prefix.
if grep -q '"name": "mingw-x64"' CMakePresets.json; then
  run_preset mingw-x64
fi

# The Python package against build/default/liboxausb.so.1 (simulated card) and the export
# tables of the mingw and mingw-x64 stages' DLLs; Debian's interpreter, which sees Debian's numpy and h5py.
echo "=== python ==="
/usr/bin/python3 -m pytest python/tests -q -p no:cacheprovider

# The docs' runnable shell blocks (README "Runnable blocks in the docs"), each document in a fresh copy.
echo "=== docs ==="
JOBS=$jobs /usr/bin/python3 -m pytest tests/docs -q -p no:cacheprovider

# The release: every artefact built into dist/ by scripts/release.sh, then installed and
# used as a user would (packaging/tests: the zip and the installer in fresh Wine prefixes,
# the wheels in fresh venvs, the Debian packages in a throwaway root, lintian, SHA256SUMS).
echo "=== release ==="
JOBS=$jobs bash scripts/release.sh --allow-dirty
/usr/bin/python3 -m pytest packaging/tests -q -p no:cacheprovider

# libFuzzer targets (fuzz/): a short run of each; README "Fuzzing" has the longer one.
echo "=== fuzz ==="
JOBS=$jobs bash scripts/fuzz.sh 5

echo "=== all test runs passed ==="
