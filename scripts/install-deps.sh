#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing on Linux needs;
# with --demo only what the library and the tool need (scripts/demo.sh).
# Does nothing when everything is present. Usage: scripts/install-deps.sh [--demo]
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  python3 python3-numpy python3-pytest python3-h5py python3-venv python3-pip
  mono-mcs mono-runtime
  clang-14 libclang-rt-14-dev gcovr
  fp-compiler
  libcpp-httplib-dev pkg-config chromium chromium-driver python3-selenium strace
  librsvg2-bin)
if [ "${1:-}" = "--demo" ]; then
  packages=(cmake g++ make libcli11-dev libcpp-httplib-dev pkg-config)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" </dev/null
fi
