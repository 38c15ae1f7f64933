#!/usr/bin/env bash
# Builds the NSIS installer of the Windows SDK tree (oxausb.nsi). The lists of what to
# install and what to remove are made from the tree itself, so the uninstaller deletes
# exactly the installed files, then each folder only once it is empty.
#
#   installer.sh <sdk tree> <version> <setup.exe>
set -euo pipefail
sdk=$(cd "$1" && pwd)
version=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

windows_path() { printf '%s' "$1" | tr / '\\'; }
(
  cd "$sdk"
  find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort | while read -r dir; do
    printf 'SetOutPath "$INSTDIR\\%s"\n' "$(windows_path "$dir")"
    find "$dir" -maxdepth 1 -type f | LC_ALL=C sort | while read -r file; do
      printf 'File "%s"\n' "$sdk/$file"
    done
  done
  printf 'SetOutPath "$INSTDIR"\n'
  find . -maxdepth 1 -type f | sed 's|^\./||' | LC_ALL=C sort | while read -r file; do
    printf 'File "%s"\n' "$sdk/$file"
  done
) >"$work/files.nsh"
(
  cd "$sdk"
  find . -type f | sed 's|^\./||' | LC_ALL=C sort | while read -r file; do
    printf 'Delete "$INSTDIR\\%s"\n' "$(windows_path "$file")"
  done
  # Deepest folders first; RMDir without /r leaves a folder that holds files of the user's.
  find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort -r | while read -r dir; do
    printf 'RMDir "$INSTDIR\\%s"\n' "$(windows_path "$dir")"
  done
) >"$work/unfiles.nsh"
# Silence makensis's banner; show its messages only when it fails.
IFS=. read -r major minor _ <<<"$version"
if ! makensis -V2 -DVERSION="$version" -DVERSION_MAJOR="$major" -DVERSION_MINOR="$minor" -DSDK="$sdk" -DFILES="$work/files.nsh" \
    -DUNFILES="$work/unfiles.nsh" -DOUTFILE="$(realpath -m "$out")" "$here/oxausb.nsi" \
    >"$work/makensis.log" 2>&1; then
  cat "$work/makensis.log" >&2
  exit 1
fi
