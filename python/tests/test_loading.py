"""Which file is loaded, under which names, and what a failed load says."""

from __future__ import annotations

import ctypes.util
import os

import pytest

import oxausb
from oxausb import _library


@pytest.mark.parametrize(
    "platform, bits, kind, name",
    [("win32", 32, "x86", "OXAUSB.dll"), ("win32", 64, "x64", "OXAUSB.dll"),
     ("linux", 64, "linux", "liboxausb.so.1"), ("linux", 32, "linux", "liboxausb.so.1")],
)
def test_names_and_file_by_platform(platform: str, bits: int, kind: str, name: str) -> None:
    assert _library.name_kind(platform, bits) == kind
    assert _library.default_library_name(platform) == name


# Bundled files of a release wheel, by kind: what each wheel carries.
_WHEEL_FILES = {
    "x86": ["OXAUSB.dll", "sim/OXAUSB.dll"],
    "x64": ["OXAUSB.dll", "sim/OXAUSB.dll", "x64/OXAUSB.dll", "x64/oxausb-bridge.exe"],
    "linux": ["liboxausb.so.1"],
}


@pytest.mark.parametrize(
    "kind, bundled, path, simulated, env, chosen",
    [
        # the bundled library first, unless OXAUSB_LIBRARY or a path says otherwise
        ("x86", True, None, False, None, "<bundle>/OXAUSB.dll"),
        ("x86", True, None, False, "/env/OXAUSB.dll", "/env/OXAUSB.dll"),
        ("x86", True, "/given.dll", False, "/env/OXAUSB.dll", "/given.dll"),
        ("x86", True, None, True, "/env/OXAUSB.dll", "<bundle>/sim/OXAUSB.dll"),
        ("x64", True, None, False, None, "<bundle>/x64/OXAUSB.dll"),
        ("x64", True, None, True, None, "<bundle>/x64/OXAUSB.dll"),
        ("linux", True, None, False, None, "<bundle>/liboxausb.so.1"),
        ("linux", True, None, True, "/env/liboxausb.so.1", "<bundle>/liboxausb.so.1"),
        # a source checkout has no bundle: the environment, else the system's search path
        ("x86", False, None, False, None, "OXAUSB.dll"),
        ("linux", False, None, False, "/env/liboxausb.so.1", "/env/liboxausb.so.1"),
        ("linux", False, None, True, None, "liboxausb.so.1"),  # every Linux build is simulated
    ],
)
def test_which_library_is_chosen(
    tmp_path, monkeypatch, kind, bundled, path, simulated, env, chosen
) -> None:
    folder = tmp_path / "_bundled"
    if bundled:
        for name in _WHEEL_FILES[kind]:
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(b"")
    monkeypatch.delenv("OXAUSB_BRIDGE_DLL", raising=False)
    if env:
        monkeypatch.setenv("OXAUSB_LIBRARY", env)
    else:
        monkeypatch.delenv("OXAUSB_LIBRARY", raising=False)
    platform = "linux" if kind == "linux" else "win32"
    got = _library.choose_library(path, simulated, kind, platform, str(folder))
    assert got.replace(os.sep, "/") == chosen.replace("<bundle>", folder.as_posix())
    # the x64 DLL reaches the simulated card through its bridge's choice
    assert os.environ.get("OXAUSB_BRIDGE_DLL") == ("sim" if kind == "x64" and simulated else None)


@pytest.mark.parametrize("path, simulated, error", [
    ("/given.dll", True, ValueError),  # two answers to one question
    (None, True, OSError),  # a Windows package without a bundled simulated card
])
def test_simulated_card_that_cannot_be_had(tmp_path, path, simulated, error) -> None:
    with pytest.raises(error):
        _library.choose_library(path, simulated, "x86", "win32", str(tmp_path))


def test_a_missing_file_says_how_to_choose_another(tmp_path) -> None:
    with pytest.raises(OSError, match="cannot load the OXAUSB library"):
        oxausb.load(str(tmp_path / "liboxausb.so.1"))


def test_a_library_that_is_not_oxausb_is_refused() -> None:
    other = ctypes.util.find_library("m") or "libm.so.6"
    with pytest.raises(OSError, match="does not export Check_Card as _Z10Check_Cardv"):
        oxausb.load(other)


class _WindowsLoadError(OSError):
    winerror = 193  # ERROR_BAD_EXE_FORMAT: the DLL is for the other bitness


@pytest.mark.parametrize(
    "kind, words", [("x64", ["64-bit Python", "bin/x64", "docs/x64.md", "oxausb acquire -o -"]),
                    ("x86", ["32-bit Python needs the 32-bit OXAUSB.dll"])],
)
def test_a_dll_of_the_other_bitness_explains_the_way_out(monkeypatch, kind: str, words) -> None:
    def refuse(path: str) -> None:
        raise _WindowsLoadError(f"[WinError 193] {path} is not a valid Win32 application")

    monkeypatch.setattr(_library.ctypes, "CDLL", refuse)
    with pytest.raises(OSError) as raised:
        _library._open("C:\\app\\OXAUSB.dll", kind)
    for word in words:
        assert word in str(raised.value)


def test_load_makes_the_default_for_new_cards(library: oxausb.Library) -> None:
    again = oxausb.load(library.path)
    assert oxausb.Card().library is again
    assert again.owner is library.owner  # one library file, one session


def test_importing_the_package_needs_no_h5py(child) -> None:
    result = child(
        """
        loaded_before = "h5py" in sys.modules
        import oxausb.hdf5
        emit(before=loaded_before, after="h5py" in sys.modules,
             same=oxausb.hdf5 is sys.modules["oxausb.hdf5"])
        """,
        "",
    )
    assert result["before"] is False and result["after"] is True and result["same"] is True
