"""Which file is loaded, under which names, and what a failed load says."""

from __future__ import annotations

import ctypes.util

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
    assert again.session_guard is library.session_guard  # one library file, one session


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
