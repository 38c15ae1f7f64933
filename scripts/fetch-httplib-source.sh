#!/usr/bin/env bash
# The Windows tool's live view is served by cpp-httplib 0.11.4, the release
# that Debian's libcpp-httplib-dev ships. Debian builds it as a shared library
# for Linux only, so the MinGW build compiles the release's header-only
# httplib.h, taken from Debian's source package (with Debian's patches) by
# apt, into DIR (default /usr/local/src/cpp-httplib-0.11.4).
# Does nothing when DIR/httplib.h is there. Usage: scripts/fetch-httplib-source.sh [DIR]
set -euo pipefail
dir=${1:-/usr/local/src/cpp-httplib-0.11.4}
[ -f "$dir/httplib.h" ] && exit 0
for tool in apt-get dpkg-source; do
  command -v "$tool" >/dev/null || { echo "fetch-httplib-source: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A source list of its own, in the work folder: the system's apt setup is not changed.
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial"
cat >"$work/parts/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" -qq update
(cd "$work" && apt-get "${apt_options[@]}" -qq source --download-only cpp-httplib >/dev/null)
# apt checks the files against the signed source index; dpkg-source applies Debian's patches.
(cd "$work" && dpkg-source -x cpp-httplib_*.dsc src >/dev/null 2>&1)
grep -q 'CPPHTTPLIB_VERSION "0.11.4"' "$work/src/httplib.h"
mkdir -p "$dir"
cp "$work/src/httplib.h" "$work/src/LICENSE" "$dir/"
echo "fetch-httplib-source: $dir/httplib.h"
