#!/usr/bin/env bash
# Installs, from Debian's packages, what the 32-bit Windows build (preset
# mingw) and its tests need: the MinGW-w64 cross compiler (posix threads), its
# binutils (windres, dlltool, objdump), LLVM's dlltool, clang and lld-link for
# the MSVC import library and the MSVC-style client, and 32-bit Wine to run
# the tests. Does nothing when everything is present; runs unattended (CI, as
# root, no standard input). Usage: scripts/install-windows-deps.sh
set -euo pipefail

packages=(cmake g++-mingw-w64-i686-posix binutils-mingw-w64-i686 llvm-14 clang-14 lld-14
  wine wine32:i386)
# The x64 OXAUSB.dll (preset mingw-x64) and its tests in a 64-bit Wine prefix.
packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64)
# clang-cl: the install checks build the CMake package's consumer MSVC-style.
packages+=(clang-tools-14)
# Releases (scripts/release.sh): the installer, the zip, the Debian packages and their check.
packages+=(nsis zip unzip dpkg-dev lintian)
# dpkg-source (dpkg-dev, above): cpp-httplib's header-only form for the Windows tool's live view.
httplib_source() { bash "$(dirname "$0")/fetch-httplib-source.sh"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  httplib_source
  exit 0
fi

echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq </dev/null
$SUDO apt-get install -y -qq "${missing[@]}" </dev/null
httplib_source
