#!/bin/sh
# Ctrl-C reaches the Windows tool's console handler: Wine turns a SIGINT sent
# to the program's process into CTRL_C_EVENT. The run until stopped must then
# finish its block, call StopAD, complete its files and exit 130.
#
#   tool_ctrl_c.sh WINE_RUN PREFIX TOOL WORK_DIR   (OXAUSB_SIM_CARD=pacing=realtime)
set -eu
wine_run=$1
prefix=$2
tool=$3
work=$4

rm -rf "$work"
mkdir -p "$work"
out=$work/ctrl-c.raw

"$wine_run" "$prefix" "$tool" acquire --continuous --rate 10240 --block 1024 --format raw \
  -o "$out" 2>"$work/stderr.txt" &
runner=$!

fail() {
  echo "FAIL: $*" >&2
  cat "$work/stderr.txt" >&2 || true
  kill "$runner" 2>/dev/null || true
  exit 1
}

# The Windows program's own process: its command line starts with the program
# (the runner's shell, timeout and wine start with their own names).
program_pid() {
  pgrep -f "^[^ ]*oxausb\.exe acquire --continuous .*$out" | head -n 1
}

waited=0
while [ ! -s "$out" ]; do
  sleep 0.2
  waited=$((waited + 1))
  [ "$waited" -lt 150 ] || fail "no samples within 30 s"
done
pid=$(program_pid)
[ -n "$pid" ] || fail "the program's process was not found"
kill -INT "$pid"

set +e
wait "$runner"
rc=$?
set -e
[ "$rc" -eq 130 ] || fail "exit code $rc, not 130"
grep -q "stopped the session (StopAD)" "$work/stderr.txt" || fail "no StopAD reported"
grep -q '"interrupted": true' "$out.json" || fail "the sidecar does not say interrupted"
grep -q '"stopped_by": "Ctrl-C"' "$out.json" || fail "the sidecar does not name Ctrl-C"
grep -q '"stop_ad": 0' "$out.json" || fail "StopAD did not return 0"
samples=$(sed -n 's/^  "samples": \([0-9]*\),$/\1/p' "$out.json")
size=$(wc -c <"$out")
[ -n "$samples" ] && [ "$samples" -gt 0 ] || fail "no sample count in the sidecar"
[ "$size" -eq $((2 * samples)) ] || fail "$size bytes on file for $samples samples"
[ $((samples % 1024)) -eq 0 ] || fail "$samples samples: not whole blocks"
echo "Ctrl-C: exit 130 after $samples samples, files complete"
