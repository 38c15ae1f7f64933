#!/bin/sh
# Runs a Windows program under Wine, in a throwaway 32-bit prefix
# (OXAUSB_WINE_ARCH=win64: a 64-bit one, run by wine64, which runs 32-bit
# programs as well).
#
#   wine-run.sh PREFIX --init               make the prefix (if not made yet)
#   wine-run.sh PREFIX PROGRAM [ARGS...]    run PROGRAM in it (makes it first)
#
# Meant for CI: no display, no standard input, any user (root included). The
# prefix is made once, under a lock, so that tests may start in parallel.
# The program's exit code is this script's.
set -eu

if [ $# -lt 2 ]; then
  echo "usage: $0 PREFIX --init | PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
prefix=$1
shift

WINEPREFIX=$prefix
WINEARCH=${OXAUSB_WINE_ARCH:-win32}
WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing asks to download them.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
# Wine wants a home directory; CI jobs do not always set one.
if [ -z "${HOME:-}" ]; then
  HOME=$(dirname "$prefix")
  export HOME
fi
if [ "$WINEARCH" = win64 ]; then
  wine=${WINE:-/usr/lib/wine/wine64}
else
  wine=${WINE:-wine}
fi
wineboot=${WINEBOOT:-wineboot}
wineserver=${WINESERVER:-wineserver}

for tool in "$wine" "$wineboot" "$wineserver"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool not found; run scripts/install-windows-deps.sh" >&2
    exit 127
  fi
done

ready=$prefix/.oxausb-prefix-ready

make_prefix() {
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  # Debian's wineboot script runs the 32-bit loader, which makes no 64-bit prefix.
  if [ "$WINEARCH" = win64 ] && [ -z "${WINEBOOT:-}" ]; then
    set -- "$wine" wineboot -i
  else
    set -- "$wineboot" -i
  fi
  if ! "$@" </dev/null >"$prefix.log" 2>&1; then
    echo "$0: wineboot failed; see $prefix.log" >&2
    cat "$prefix.log" >&2
    exit 1
  fi
  "$wineserver" -w
  touch "$ready"
}

if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  if command -v flock >/dev/null 2>&1; then
    (
      flock 9
      [ -f "$ready" ] || make_prefix
    ) 9>"$prefix.lock"
  else
    [ -f "$ready" ] || make_prefix
  fi
fi

if [ "$1" = "--init" ]; then
  echo "Wine prefix ready: $prefix"
  exit 0
fi

# A Wine that hangs at start-up (a wedged wine server) is restarted once;
# a program that hangs for good still fails, with exit code 124.
if command -v timeout >/dev/null 2>&1; then
  limit=${OXAUSB_WINE_TIMEOUT:-45}
  for attempt in 1 2; do
    set +e
    timeout -k 5 "$limit" "$wine" "$@" </dev/null
    rc=$?
    set -e
    if [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ]; then
      exit "$rc"
    fi
    echo "$0: $1 did not finish within ${limit} s (attempt $attempt); restarting the wine server" >&2
    "$wineserver" -k 2>/dev/null || true
  done
  exit "$rc"
fi
exec "$wine" "$@" </dev/null
