#!/usr/bin/env bash
# Line coverage of the core (api/, transport/, card/, acquisition/) over the
# core's tests (tests/*_test.cpp, run over the simulated platform). Builds in
# build/coverage with gcc's --coverage, runs the tests and prints gcovr's
# summary; an HTML report lands in build/coverage/coverage.html. No gate: the
# figure is for reading. Usage: scripts/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
dir=build/coverage
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DOXAUSB_BUILD_TOOLS=OFF \
  -DCMAKE_CXX_FLAGS="--coverage -O0" -DCMAKE_EXE_LINKER_FLAGS="--coverage" \
  -DCMAKE_SHARED_LINKER_FLAGS="--coverage" >/dev/null
cmake --build "$dir" -j "$jobs" --target core_tests
find "$dir" -name '*.gcda' -delete
"$dir/tests/core_tests" --gtest_brief=1

core=(--filter 'api/' --filter 'transport/' --filter 'card/' --filter 'acquisition/')
objects=("$dir/CMakeFiles/oxausb_core.dir" "$dir/tests")
gcovr -r . "${objects[@]}" "${core[@]}" --html-details "$dir/coverage.html" >/dev/null
gcovr -r . "${objects[@]}" "${core[@]}"
