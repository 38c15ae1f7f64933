"""The package's table of the eight functions against the built libraries and export lists."""

from __future__ import annotations

import ctypes
import re
import shutil
import subprocess
from pathlib import Path
from typing import Dict

import pytest

import oxausb
from oxausb import _pe
from conftest import REPO, need_file

MINGW = REPO / "build" / "mingw"
DLLS = {"real": MINGW / "OXAUSB.dll", "simulated": MINGW / "sim" / "OXAUSB.dll"}
HOW = "build the mingw preset (cmake --build --preset mingw)"


@pytest.fixture(params=sorted(DLLS), scope="module")
def dll(request: pytest.FixtureRequest) -> Path:
    return need_file(DLLS[request.param], HOW)


def objdump_exports(path: Path) -> Dict[str, int]:
    """The export table as binutils reads it: an independent reading of the same file."""
    objdump = shutil.which("i686-w64-mingw32-objdump") or shutil.which("objdump")
    if objdump is None:
        pytest.skip("no objdump to cross-check the PE reader")
    text = subprocess.run([objdump, "-p", str(path)], capture_output=True, text=True,
                          check=True).stdout
    base = int(re.search(r"Ordinal Base\s+(\d+)", text).group(1))
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    return {m.group(2): int(m.group(1)) + base
            for m in re.finditer(r"\[\s*(\d+)\]\s+(\S+)", table)}


def test_the_dll_exports_exactly_the_tables_x86_names_and_ordinals(dll: Path) -> None:
    data = dll.read_bytes()
    assert _pe.machine(data) == _pe.MACHINE_I386
    exports = _pe.read_exports(data)
    assert exports == {export.x86: export.ordinal for export in oxausb.EXPORTS}
    assert exports == objdump_exports(dll)


def test_the_version_resource_tells_the_simulated_dll(dll: Path) -> None:
    description = _pe.read_version_string(dll.read_bytes(), "FileDescription")
    assert description is not None and description.startswith("OXAUSB ")
    expected = dll.parent.name == "sim"
    assert oxausb._library.is_simulated_dll(str(dll)) is expected


def test_the_x86_names_follow_the_module_definition_file() -> None:
    lines = (REPO / "api" / "oxausb.def").read_text().splitlines()
    entries = [re.match(r"\s*(\?\S+)\s*=\s*(\S+)\s+@(\d+)", line) for line in lines]
    listed = [(m.group(1), m.group(2), int(m.group(3))) for m in entries if m]
    assert listed == [(e.x86, e.linux, e.ordinal) for e in oxausb.EXPORTS]


def test_the_linux_library_exports_the_tables_names(library: oxausb.Library) -> None:
    # Other names (plain C aliases) may sit beside them; the eight must all be there.
    listed = set(re.findall(r"^\s*(_Z\w+);", (REPO / "api" / "oxausb.map").read_text(), re.M))
    names = {e.linux for e in oxausb.EXPORTS}
    assert names <= listed
    nm = shutil.which("nm")
    if nm:
        dynamic = subprocess.run([nm, "-D", "--defined-only", library.path],
                                 capture_output=True, text=True, check=True).stdout
        assert names <= {line.split()[-1] for line in dynamic.splitlines() if " T " in line}


def test_the_x64_names_differ_from_x86_only_in_pointer_qualifiers() -> None:
    # MSVC's x64 decoration adds E (__ptr64) after each pointer's P in the signature.
    for export in oxausb.EXPORTS:
        name, signature = export.x86.split("@@", 1)
        assert export.x64 == f"{name}@@{signature.replace('PA', 'PEA')}"
    assert [e.ordinal for e in oxausb.EXPORTS] == list(range(1, 9))


def test_the_x64_dll_exports_the_x64_names() -> None:
    built = need_file(REPO / "build" / "mingw-x64" / "x64" / "OXAUSB.dll",
                      "build the mingw-x64 preset (cmake --build --preset mingw-x64)")
    candidates = [p for p in (REPO / "build").glob("*/**/OXAUSB.dll")
                  if _pe.machine(p.read_bytes()) == _pe.MACHINE_AMD64]
    assert built in candidates
    for path in candidates:
        exports = _pe.read_exports(path.read_bytes())
        assert {e.x64: exports.get(e.x64) for e in oxausb.EXPORTS} == {
            e.x64: e.ordinal for e in oxausb.EXPORTS
        }


@pytest.mark.parametrize(
    "field, offset",
    [("ParamD", 48), ("MaxSampleRate", 56), ("MinSampleRate", 64), ("ParamE", 72),
     ("BaseClock", 80), ("ParamH", 88), ("ReservedArea", 92), ("ParamI", 876),
     ("GainList", 880)],
)
def test_card_struct_layout_matches_the_header(field: str, offset: int) -> None:
    assert getattr(oxausb.CardStruct, field).offset == offset


def test_card_struct_size_follows_the_pointer_width() -> None:
    pointer = ctypes.sizeof(ctypes.c_void_p)
    assert ctypes.sizeof(oxausb.CardStruct) == (888 if pointer == 4 else 896)
    assert oxausb.CardStruct.RateList.offset == 880 + pointer
