#!/usr/bin/env bash
# Builds the Debian packages of the Linux build, with Debian's own tools (dpkg-buildflags,
# dpkg-shlibdeps, dpkg-deb), split as Debian policy asks for a shared library:
#
#   liboxausb1      the shared library (liboxausb.so.1), with its shlibs and ldconfig trigger
#   liboxausb-dev   oxausb.h, liboxausb.so, oxausb.pc, the CMake package
#   oxausb          the tool, its manual page, the guides
#
#   build.sh <build folder> <version> <output folder>
set -euo pipefail
build=$1
version=$2
out=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
arch=amd64
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- build and install into a staging root, with Debian's hardening flags -----------
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=None -DOXAUSB_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags -ffile-prefix-map=$root=." -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$triplet" -DCMAKE_SKIP_INSTALL_RPATH=ON >"$build.log"
cmake --build "$build" -j "${JOBS:-$(nproc)}" >>"$build.log" || { tail -40 "$build.log" >&2; exit 1; }
staged=$work/install
DESTDIR=$staged cmake --install "$build" >/dev/null
libdir=usr/lib/$triplet

# ---- the three package trees --------------------------------------------------------
lib=$work/liboxausb1
dev=$work/liboxausb-dev
tool=$work/oxausb
move() { # <package tree> <path in the staging root>...
  local tree=$1
  shift
  for path in "$@"; do
    mkdir -p "$tree/$(dirname "$path")"
    cp -a "$staged/$path" "$tree/$path"
  done
}
move "$lib" "$libdir/liboxausb.so.1" "$libdir/liboxausb.so.$version"
move "$dev" usr/include/oxausb.h "$libdir/liboxausb.so" "$libdir/pkgconfig/oxausb.pc" \
  "$libdir/cmake/OXAUSB"
move "$tool" usr/bin/oxausb
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$lib/$libdir/liboxausb.so.$version"
strip --remove-section=.comment --remove-section=.note "$tool/usr/bin/oxausb"

date_r=$(date -u -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")
maintainer=$(sed -n 's/^Maintainer: //p' "$here/control")
for tree in "$lib" "$dev" "$tool"; do
  package=$(basename "$tree")
  doc=$tree/usr/share/doc/$package
  mkdir -p "$doc"
  cp "$here/copyright" "$doc/copyright"
  # A native package: its one changelog is the Debian changelog, pointing at the notes.
  printf '%s (%s) unstable; urgency=medium\n\n  * Release %s; the release notes are in /usr/share/doc/oxausb/CHANGELOG.md.\n\n -- %s  %s\n' \
    oxausb "$version" "$version" "$maintainer" "$date_r" | gzip -9n >"$doc/changelog.gz"
done
cp "$root/CHANGELOG.md" "$root/README.md" "$root"/docs/*.md "$tool/usr/share/doc/oxausb/"
cp "$root/tools/README.md" "$tool/usr/share/doc/oxausb/tool.md"
cp "$root/python/README.md" "$tool/usr/share/doc/oxausb/python.md"
cp "$root/platform/sim/README.md" "$tool/usr/share/doc/oxausb/simulated-card.md"
mkdir -p "$tool/usr/share/man/man1"
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)/" \
  "$here/oxausb.1.in" | gzip -9n >"$tool/usr/share/man/man1/oxausb.1.gz"

# ---- control files ------------------------------------------------------------------
# dpkg-shlibdeps works in a source tree: a debian/ folder with the control file, and the
# library's own shlibs for the tool (liboxausb1 is built here, not installed).
mkdir -p "$work/src/debian"
cp "$here/control" "$work/src/debian/control"
echo "liboxausb 1 liboxausb1 (= $version)" >"$work/src/debian/shlibs.local"
depends_of() { # <binary>
  (cd "$work/src" && dpkg-shlibdeps -O -l"$lib/$libdir" "$1" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

stanza() { # <package>: its paragraph of the control file, without blank lines
  awk -v p="$1" '/^Package: /{on = ($2 == p)} on && NF' "$here/control"
}
write_control() { # <tree> <depends>
  local tree=$1 depends=$2 package
  package=$(basename "$tree")
  mkdir -p "$tree/DEBIAN"
  {
    stanza "$package" | sed '/^Description:/,$d'
    echo "Source: oxausb"
    echo "Version: $version"
    echo "Maintainer: $maintainer"
    echo "Priority: optional"
    grep -q '^Section:' <(stanza "$package") || echo "Section: electronics"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$tree" | cut -f1)"
    [ -n "$depends" ] && echo "Depends: $depends"
    stanza "$package" | sed -n '/^Description:/,$p'
  } >"$tree/DEBIAN/control"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
}
echo "liboxausb 1 liboxausb1 (>= $version)" >"$work/shlibs"
write_control "$lib" "$(depends_of "$lib/$libdir/liboxausb.so.$version")"
install -m 644 "$work/shlibs" "$lib/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$lib/DEBIAN/triggers"
chmod 644 "$lib/DEBIAN/triggers"
write_control "$dev" "liboxausb1 (= $version)"
write_control "$tool" "$(depends_of "$tool/usr/bin/oxausb")"

find "$work" -path '*/DEBIAN' -prune -o -type d -exec chmod 755 {} +
mkdir -p "$out"
for tree in "$lib" "$dev" "$tool"; do
  find "$tree" -exec touch -h -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" {} +
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/$(basename "$tree")_${version}_$arch.deb" >/dev/null
done
