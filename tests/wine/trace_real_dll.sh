#!/bin/sh
# The real OXAUSB.dll records too: a client's session under Wine (no card:
# every discovery finds nothing) with OXAUSB_TRACE set, then the Windows tool
# reads the trace, whose header names the real card's variant.
#
#   trace_real_dll.sh WINE_RUN PREFIX CLIENT DLL TOOL WORKDIR
set -eu
wine_run=$1 prefix=$2 client=$3 dll=$4 tool=$5 work=$6
mkdir -p "$work"
trace_unix=$work/real.trace
trace_windows="Z:$(printf '%s' "$trace_unix" | tr '/' '\\')"
rm -f "$trace_unix"
OXAUSB_TRACE=$trace_windows "$wine_run" "$prefix" "$client" "$dll" >"$work/session.txt"
grep -q "Check_Card 257" "$work/session.txt"
"$wine_run" "$prefix" "$tool" trace stats "$trace_windows" >"$work/stats.txt"
grep -q "real card" "$work/stats.txt"
grep -q "SetupDiGetClassDevsA" "$work/stats.txt"
# A relative path is refused with one line, and the session runs as before.
OXAUSB_TRACE=relative.trace "$wine_run" "$prefix" "$client" "$dll" >"$work/refused.txt" 2>"$work/refused.err"
cmp "$work/session.txt" "$work/refused.txt"
test "$(grep -c "not an absolute path" "$work/refused.err")" -eq 1
echo "recorded and read"
