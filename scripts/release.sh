#!/usr/bin/env bash
# Builds every release artefact into dist/, from fresh build folders
# (build/release-*), with the version of CMakeLists.txt:
#
#   OXAUSB-<v>-windows.zip          the Windows SDK (32-bit, simulated and x64 DLLs, tool,
#                                   import libraries, header, CMake package, wheels, examples)
#   OXAUSB-<v>-setup.exe            the same tree as an NSIS installer
#   oxausb-<v>-py3-none-win32.whl   Python wheels with the library inside
#   oxausb-<v>-py3-none-win_amd64.whl
#   oxausb-<v>-py3-none-manylinux_2_<n>_x86_64.whl
#   oxausb_<v>_amd64.deb, liboxausb1_<v>_amd64.deb, liboxausb-dev_<v>_amd64.deb
#   SHA256SUMS
#
# Usage: scripts/release.sh [--allow-dirty]
# It refuses when CHANGELOG.md has no section for the version, and when the git
# tree has uncommitted changes (unless --allow-dirty: the test suite builds the
# release of a working tree). JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

allow_dirty=0
for arg in "$@"; do
  case $arg in
    --allow-dirty) allow_dirty=1 ;;
    *) echo "usage: $0 [--allow-dirty]" >&2; exit 2 ;;
  esac
done

version=$(sed -n 's/^project(OXAUSB VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "release: no version in CMakeLists.txt (project(OXAUSB VERSION x.y.z ...))" >&2
  exit 1
fi
if ! grep -q "^## \[$version\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}" CHANGELOG.md 2>/dev/null; then
  echo "release: CHANGELOG.md has no section '## [$version] - YYYY-MM-DD': write the release notes first" >&2
  exit 1
fi
if [ "$allow_dirty" = 0 ] && [ -d .git -o -f .git ] && [ -n "$(git status --porcelain)" ]; then
  echo "release: the git tree has uncommitted changes; commit them (or pass --allow-dirty)" >&2
  exit 1
fi

jobs=${JOBS:-$(nproc)}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
build=$root/build
dist=$root/dist
stage=$build/release-stage
rm -rf "$dist" "$stage" "$build"/release-win32 "$build"/release-win64 "$build"/release-linux \
  "$build"/release-wheel
mkdir -p "$dist" "$stage"
echo "=== release $version ==="

configure_and_build() { # <dir> <cmake args...>
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DOXAUSB_BUILD_TESTS=OFF "$@" >"$dir.log"
  cmake --build "$dir" -j "$jobs" >>"$dir.log" || { tail -40 "$dir.log" >&2; exit 1; }
}

# ---- Windows: 32-bit (real and simulated DLLs, tool, bridge), then x64 ---------------
configure_and_build "$build/release-win32" --toolchain "$root/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DOXAUSB_INSTALL_CMAKEDIR=cmake
configure_and_build "$build/release-win64" --toolchain "$root/cmake/toolchain-x86_64-w64-mingw32.cmake" \
  -DOXAUSB_INSTALL_CMAKEDIR=cmake -DOXAUSB_X86_BUILD_DIR="$build/release-win32"
sdk=$stage/OXAUSB-$version
cmake --install "$build/release-win32" --prefix "$sdk" >/dev/null
cmake --install "$build/release-win64" --prefix "$sdk" >/dev/null
# Without symbols (the exports and the version resources stay); then the tool beside
# the simulated DLL, to try without the card.
for file in "$sdk"/bin/*.dll "$sdk"/bin/*.exe "$sdk"/bin/sim/*.dll; do
  i686-w64-mingw32-strip --strip-unneeded "$file"
done
for file in "$sdk"/bin/x64/*.dll; do
  x86_64-w64-mingw32-strip --strip-unneeded "$file"
done
i686-w64-mingw32-strip --strip-unneeded "$sdk/bin/x64/oxausb-bridge.exe"
cp "$sdk/bin/oxausb.exe" "$sdk/bin/sim/oxausb.exe"

# ---- Python wheels ----------------------------------------------------------------
wheel() { # <bundle folder> <platform tag>
  /usr/bin/python3 -m pip wheel "$root/python" --no-build-isolation --no-deps --no-index --no-cache-dir -q \
    -w "$dist" --config-settings "bundle=$1" --config-settings "platform=$2"
}
mkdir -p "$stage/wheel-win32/sim" "$stage/wheel-win_amd64/sim" "$stage/wheel-win_amd64/x64"
for bundle in "$stage/wheel-win32" "$stage/wheel-win_amd64"; do
  cp "$sdk/bin/OXAUSB.dll" "$bundle/"
  cp "$sdk/bin/sim/OXAUSB.dll" "$bundle/sim/"
done
cp "$sdk/bin/x64/OXAUSB.dll" "$sdk/bin/x64/oxausb-bridge.exe" "$stage/wheel-win_amd64/x64/"
wheel "$stage/wheel-win32" win32
wheel "$stage/wheel-win_amd64" win_amd64

# Linux: liboxausb.so.1 with libstdc++ and libgcc inside (its version script exports
# only the eight functions), so that it needs nothing beyond glibc; the tag names
# the newest glibc symbol version it uses.
configure_and_build "$build/release-wheel" -DOXAUSB_BUILD_TOOLS=OFF \
  -DCMAKE_SHARED_LINKER_FLAGS="-static-libstdc++ -static-libgcc"
mkdir -p "$stage/wheel-linux"
strip --strip-unneeded -o "$stage/wheel-linux/liboxausb.so.1" "$build/release-wheel/liboxausb.so.1"
wheel "$stage/wheel-linux" "$(/usr/bin/python3 packaging/python/manylinux_tag.py "$stage/wheel-linux/liboxausb.so.1")"

# ---- the Windows SDK zip and installer ---------------------------------------------
bash packaging/windows/layout.sh "$sdk" "$version" "$dist"
(cd "$stage" && find "OXAUSB-$version" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} + &&
  find "OXAUSB-$version" | LC_ALL=C sort | zip -X -q -@ "$dist/OXAUSB-$version-windows.zip")
bash packaging/windows/installer.sh "$sdk" "$version" "$dist/OXAUSB-$version-setup.exe"

# ---- Debian packages ---------------------------------------------------------------
bash packaging/debian/build.sh "$build/release-linux" "$version" "$dist"

# ---- checksums ---------------------------------------------------------------------
(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)
echo "=== dist/ ==="
(cd "$dist" && ls -l --time-style=+ | tail -n +2 | awk '{printf "%10d  %s\n", $5, $NF}')
