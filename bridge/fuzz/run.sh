#!/usr/bin/env bash
# Builds the bridge's message fuzz target with clang-14 (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it.
#   bridge/fuzz/run.sh [seconds, default 60] [extra libFuzzer flags]
# Output in build/fuzz-bridge/; the corpus grows in build/fuzz-bridge/corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
out=build/fuzz-bridge
mkdir -p "$out/corpus"
clangxx=$(command -v clang++-14 || command -v clang++)
"$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I. -Iinclude bridge/fuzz/message_fuzzer.cpp bridge/protocol.cpp -o "$out/message_fuzzer"
# Seeds: one well-formed request of each call.
/usr/bin/python3 - "$out/corpus" <<'PY'
import struct, sys
for call, args in [(1, (0, 0, 0, 0)), (2, (32767, 0, 0, 0)), (3, (65535, 0, 0, 0)), (4, (0, 0, 0, 0)),
                   (5, (0, 0, 0, 0)), (6, (799, 0, 1, 1)), (7, (0, 0, 0, 0)), (8, (0, 0, 0, 0))]:
    message = struct.pack("<IB3xI4II", 0x5242584F, call, 1, *args, 0)
    open(f"{sys.argv[1]}/seed-{call}", "wb").write(message)
PY
"$out/message_fuzzer" -max_total_time="$seconds" -max_len=64 "$@" "$out/corpus"
