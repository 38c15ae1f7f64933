#!/bin/sh
# Records a Win32 client's session on the simulated DLL, replays the trace to
# the same client, and compares the two transcripts line for line.
#
#   trace_replay.sh WINE_RUN PREFIX CLIENT DLL WORKDIR SETTING
#
# SETTING is the OXAUSB_SIM_CARD of the recording ("absent" for no card).
set -eu
wine_run=$1 prefix=$2 client=$3 dll=$4 work=$5 setting=$6
mkdir -p "$work"
trace_unix=$work/session.trace
trace_windows="Z:$(printf '%s' "$trace_unix" | tr '/' '\\')"
rm -f "$trace_unix"
card="waveform=counter,messages=print"
case "$setting" in
  *pacing=*) ;;
  *) card="pacing=none,$card" ;;
esac
if [ "$setting" = absent ]; then
  card="card=absent,messages=print"
elif [ -n "$setting" ]; then
  card="$card,$setting"
fi
OXAUSB_SIM_CARD=$card OXAUSB_TRACE=$trace_windows \
  "$wine_run" "$prefix" "$client" "$dll" >"$work/recorded.txt" 2>"$work/recorded.err"
OXAUSB_SIM_CARD="messages=print,replay=$trace_windows" \
  "$wine_run" "$prefix" "$client" "$dll" >"$work/replayed.txt" 2>"$work/replayed.err"
# Which GetData reports an "L" as 102 is a race that the trace does not
# record: with an overflow, the 102 may come with another block.
mask='s/^\(GetData [0-9]*\): 102,/\1: 0,/'
case "$setting" in
  *status=L*|*fifo=*) ;;
  *) mask='s/^$//' ;;
esac
tr -d '\r' <"$work/recorded.txt" | sed "$mask" >"$work/recorded.lines"
tr -d '\r' <"$work/replayed.txt" | sed "$mask" >"$work/replayed.lines"
if ! diff -u "$work/recorded.lines" "$work/replayed.lines"; then
  echo "the replay differs from the recording (stderr: $work/replayed.err)" >&2
  cat "$work/replayed.err" >&2
  exit 1
fi
if grep -q "diverged" "$work/replayed.err"; then
  echo "the replay diverged:" >&2
  cat "$work/replayed.err" >&2
  exit 1
fi
grep "oxausb message" "$work/recorded.err" >"$work/recorded.messages" || true
grep "oxausb message" "$work/replayed.err" >"$work/replayed.messages" || true
diff -u "$work/recorded.messages" "$work/replayed.messages"
test -s "$work/recorded.lines"
echo "$(wc -l <"$work/recorded.lines") lines, identical"
