"""Finding and loading the library, and the table of its eight functions."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence

from . import _pe
from ._owner import owner_for

c_ushort_p = ctypes.POINTER(ctypes.c_ushort)
c_ubyte_p = ctypes.POINTER(ctypes.c_ubyte)
c_double_p = ctypes.POINTER(ctypes.c_double)


class CardStruct(ctypes.Structure):
    """The record that Get_CARDTYPEINFO fills: 888 bytes with 4-byte pointers, 896 with 8."""

    _fields_ = [
        ("ChannelCount", ctypes.c_int),
        ("GainCount", ctypes.c_int),
        ("RateCount", ctypes.c_int),
        ("ParamA", ctypes.c_int),
        ("ParamB", ctypes.c_int),
        ("ParamC", ctypes.c_int * 7),
        ("ParamD", ctypes.c_int),
        # The first double sits at 56 on every target (the header aligns it to 8).
        ("_alignment", ctypes.c_int),
        ("MaxSampleRate", ctypes.c_double),
        ("MinSampleRate", ctypes.c_double),
        ("ParamE", ctypes.c_int),
        ("ParamF", ctypes.c_int),
        ("BaseClock", ctypes.c_int),
        ("ParamG", ctypes.c_int),
        ("ParamH", ctypes.c_int),
        ("ReservedArea", ctypes.c_ubyte * 784),
        ("ParamI", ctypes.c_int),
        ("GainList", c_double_p),
        ("RateList", c_double_p),
    ]


@dataclass(frozen=True)
class Export:
    """One exported function under each of its names."""

    function: str
    ordinal: int
    x86: str  # 32-bit Windows, MSVC-decorated
    x64: str  # 64-bit Windows (the x64 DLL)
    linux: str  # liboxausb.so, Itanium-mangled
    restype: Any
    argtypes: Sequence[Any]


EXPORTS: Sequence[Export] = (
    Export("Check_Card", 1, "?Check_Card@@YAHXZ", "?Check_Card@@YAHXZ",
           "_Z10Check_Cardv", ctypes.c_int, ()),
    Export("GetData", 2, "?GetData@@YAXPAGGPAE@Z", "?GetData@@YAXPEAGGPEAE@Z",
           "_Z7GetDataPttPh", None, (ctypes.c_void_p, ctypes.c_ushort, c_ubyte_p)),
    Export("GetDataOnce", 3, "?GetDataOnce@@YAXPAGGPAE@Z", "?GetDataOnce@@YAXPEAGGPEAE@Z",
           "_Z11GetDataOncePttPh", None, (ctypes.c_void_p, ctypes.c_ushort, c_ubyte_p)),
    Export("Get_CARDTYPEINFO", 4, "?Get_CARDTYPEINFO@@YAXPAUCardStruct@@@Z",
           "?Get_CARDTYPEINFO@@YAXPEAUCardStruct@@@Z", "_Z16Get_CARDTYPEINFOP10CardStruct",
           None, (ctypes.POINTER(CardStruct),)),
    Export("Get_CARD_PARA", 5, "?Get_CARD_PARA@@YAXPAN@Z", "?Get_CARD_PARA@@YAXPEAN@Z",
           "_Z13Get_CARD_PARAPd", None, (c_double_p,)),
    Export("Set_Card", 6, "?Set_Card@@YADGIII@Z", "?Set_Card@@YADGIII@Z", "_Z8Set_Cardtjjj",
           ctypes.c_ubyte, (ctypes.c_ushort, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint)),
    Export("StartAD", 7, "?StartAD@@YADXZ", "?StartAD@@YADXZ", "_Z7StartADv", ctypes.c_ubyte, ()),
    Export("StopAD", 8, "?StopAD@@YADXZ", "?StopAD@@YADXZ", "_Z6StopADv", ctypes.c_ubyte, ()),
)

SIMULATED_DESCRIPTION_MARK = "simulated card"
X64_ADVICE = (
    "a 64-bit Python cannot load the 32-bit OXAUSB.dll: use the x64 OXAUSB.dll from the "
    "SDK's bin/x64 folder (beside oxausb-bridge.exe; see docs/x64.md) with OXAUSB_LIBRARY "
    "or oxausb.load(), or run a 32-bit Python, or read the samples from the tool's "
    "output stream (`oxausb acquire -o -`)"
)


def name_kind(platform: str, pointer_bits: int) -> str:
    """Which names the library exports: 'x86', 'x64' (Windows) or 'linux'."""
    if platform == "win32":
        return "x64" if pointer_bits == 64 else "x86"
    return "linux"


def default_library_name(platform: str) -> str:
    return "OXAUSB.dll" if platform == "win32" else "liboxausb.so.1"


# A release wheel carries the library here (the SDK's bin layout on Windows).
BUNDLED_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_bundled")
_BUNDLED_FILES = {
    # kind: (real card, simulated card)
    "x86": ("OXAUSB.dll", os.path.join("sim", "OXAUSB.dll")),
    "x64": (os.path.join("x64", "OXAUSB.dll"), os.path.join("x64", "OXAUSB.dll")),
    "linux": ("liboxausb.so.1", "liboxausb.so.1"),  # over the simulated card only
}


def bundled_library(kind: str, simulated: bool, folder: str = BUNDLED_FOLDER) -> Optional[str]:
    """The wheel's own library for this process, or None when the package has none."""
    path = os.path.join(folder, _BUNDLED_FILES[kind][1 if simulated else 0])
    return path if os.path.isfile(path) else None


def choose_library(
    path: Optional[str], simulated: bool, kind: str, platform: str, folder: str = BUNDLED_FOLDER
) -> str:
    """Which library to load: the path given, else the simulated card when asked for, else
    OXAUSB_LIBRARY, else the bundled library, else the platform's name on the search path."""
    if path:
        if simulated:
            raise ValueError("give a path or simulated=True, not both")
        return path
    if simulated:
        found = bundled_library(kind, True, folder)
        if found:
            if kind == "x64":
                # The x64 DLL's bridge loads the simulated 32-bit DLL beside it.
                os.environ["OXAUSB_BRIDGE_DLL"] = "sim"
            return found
        if kind != "linux":
            raise OSError(
                "this oxausb package bundles no simulated card: pass the path of the SDK's "
                "bin/sim/OXAUSB.dll (32-bit Python) to oxausb.load()"
            )
    return (
        os.environ.get("OXAUSB_LIBRARY")
        or bundled_library(kind, False, folder)
        or default_library_name(platform)
    )


class Library:
    """The loaded library: the eight functions with their prototypes set."""

    def __init__(self, path: Optional[str] = None, *, simulated: bool = False):
        platform = sys.platform
        self.kind = name_kind(platform, ctypes.sizeof(ctypes.c_void_p) * 8)
        requested = choose_library(path, simulated, self.kind, platform)
        self.requested = requested
        self._dll = _open(requested, self.kind)
        self.functions: Dict[str, Any] = {}
        for export in EXPORTS:
            name = getattr(export, self.kind)
            try:
                function = self._dll[name]
            except AttributeError as error:
                raise OSError(
                    f"{requested} does not export {export.function} as {name}: "
                    "it is not an OXAUSB library for this platform"
                ) from error
            function.restype = export.restype
            function.argtypes = tuple(export.argtypes)
            self.functions[export.function] = function
        self.path = _loaded_file(self._dll, requested)
        self.simulated = _is_simulated(self.path, platform)
        # Shared by every Library on the same file: the library's session is per process.
        self.owner = owner_for(self.path)

    def __repr__(self) -> str:
        kind = "simulated card" if self.simulated else "card"
        return f"<oxausb.Library {self.path!r} ({kind})>"


def _open(requested: str, kind: str) -> ctypes.CDLL:
    target = requested
    if kind != "linux" and os.path.basename(requested) == requested:
        target = ctypes.util.find_library(requested) or requested
    try:
        return ctypes.CDLL(target)
    except OSError as error:
        if kind == "x64" and getattr(error, "winerror", None) == 193:
            raise OSError(f"cannot load {target}: {X64_ADVICE}") from error
        if kind == "x86" and getattr(error, "winerror", None) == 193:
            raise OSError(
                f"cannot load {target}: a 32-bit Python needs the 32-bit OXAUSB.dll "
                "(bin/OXAUSB.dll or bin/sim/OXAUSB.dll of the SDK), not the x64 one"
            ) from error
        hint = " (set OXAUSB_LIBRARY or call oxausb.load(path))" if target == requested else ""
        raise OSError(f"cannot load the OXAUSB library {target}: {error}{hint}") from error


def _loaded_file(dll: ctypes.CDLL, requested: str) -> str:
    """The file the system actually loaded."""
    if sys.platform == "win32":
        buffer = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetModuleFileNameW.argtypes = (ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint)
        length = kernel32.GetModuleFileNameW(dll._handle, buffer, len(buffer))
        return buffer.value if length else requested

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    try:
        libdl = ctypes.CDLL(None)
        dladdr = libdl.dladdr
    except (OSError, AttributeError):
        return os.path.realpath(requested) if os.sep in requested else requested
    dladdr.argtypes = (ctypes.c_void_p, ctypes.POINTER(DlInfo))
    dladdr.restype = ctypes.c_int
    info = DlInfo()
    address = ctypes.cast(dll[EXPORTS[0].linux], ctypes.c_void_p)  # any function of the file
    if dladdr(address, ctypes.byref(info)) and info.dli_fname:
        return os.path.realpath(os.fsdecode(info.dli_fname))
    return requested


def is_simulated_dll(path: str) -> bool:
    """Whether a Windows OXAUSB.dll is the simulated card, by its version resource."""
    with open(path, "rb") as file:
        description = _pe.read_version_string(file.read(), "FileDescription")
    return description is not None and SIMULATED_DESCRIPTION_MARK in description


def _is_simulated(path: str, platform: str) -> bool:
    if platform != "win32":
        return True  # liboxausb.so is built over the simulated card only
    try:
        return is_simulated_dll(path)
    except (OSError, _pe.PEFormatError):
        return False


_default: Optional[Library] = None
_default_lock = threading.Lock()


def load(path: Optional[str] = None, *, simulated: bool = False) -> Library:
    """Loads the library: path; else with simulated=True the bundled simulated card; else
    OXAUSB_LIBRARY; else the library bundled in the wheel; else the platform's default name.

    The library loaded last is the one that `Card()` uses by default.
    """
    global _default
    library = Library(path, simulated=simulated)
    with _default_lock:
        _default = library
    return library


def default_library() -> Library:
    global _default
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default
