"""The package's version in a source checkout: the CMake project's, read from CMakeLists.txt.

A built wheel or sdist carries this module with the version written in (the build backend).
"""

from __future__ import annotations

import re
from pathlib import Path


def _from_checkout() -> str:
    cmake_lists = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    try:
        text = cmake_lists.read_text(encoding="utf-8")
    except OSError:
        return "0+unknown"
    found = re.search(r"project\(\s*OXAUSB\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", text)
    return found.group(1) if found else "0+unknown"


__version__ = _from_checkout()
