"""Prints the manylinux platform tag of a Linux x86_64 shared object: manylinux_2_<n>_x86_64,
where 2.<n> is the newest GLIBC_ symbol version it needs (PEP 600).

    python3 manylinux_tag.py liboxausb.so.1

Refuses a library that needs any shared library beyond glibc's own, which a manylinux
wheel may not assume (libstdc++ is linked in statically for that reason)."""

from __future__ import annotations

import re
import subprocess
import sys

GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                   "ld-linux-x86-64.so.2"}


def needed_and_glibc(path: str) -> "tuple[set[str], tuple[int, int]]":
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", path], check=True,
                             capture_output=True, text=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    versions = subprocess.run(["readelf", "--version-info", "--wide", path], check=True,
                              capture_output=True, text=True).stdout
    glibc = {(int(a), int(b)) for a, b in re.findall(r"Name: GLIBC_(\d+)\.(\d+)", versions)}
    return needed, max(glibc, default=(2, 17))


def main() -> int:
    needed, (major, minor) = needed_and_glibc(sys.argv[1])
    extra = needed - GLIBC_LIBRARIES
    if extra:
        print(f"{sys.argv[1]} needs {sorted(extra)}: not allowed in a manylinux wheel",
              file=sys.stderr)
        return 1
    print(f"manylinux_{major}_{max(minor, 17)}_x86_64")
    return 0


if __name__ == "__main__":
    sys.exit(main())
