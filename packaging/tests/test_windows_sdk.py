"""The Windows SDK zip as a user gets it: its tree, its DLLs' exports and versions, the tool
in fresh 32- and 64-bit Wine prefixes, C clients built from its include/ and lib/ alone
(MSVC-style with clang and lld-link, and MinGW; 32-bit and x64), and a CMake project that
finds its package."""

from __future__ import annotations

import shutil
import subprocess
import zipfile
from pathlib import Path
from typing import Dict

import pytest

import oxausb
from oxausb import _pe
from conftest import REPO, VERSION, WinePrefix, artefact, files_under, run

LIB_FOLDER = {"win32": ".", "win64": "x64"}
TOOLCHAINS = {"win32": REPO / "cmake" / "toolchain-i686-w64-mingw32.cmake",
              "win64": REPO / "cmake" / "toolchain-x86_64-w64-mingw32.cmake"}
REQUIRED = [
    "README.txt", "include/oxausb.h",
    "bin/OXAUSB.dll", "bin/oxausb.exe", "bin/sim/OXAUSB.dll", "bin/sim/oxausb.exe",
    "bin/x64/OXAUSB.dll", "bin/x64/oxausb-bridge.exe",
    "lib/OXAUSB.lib", "lib/libOXAUSB.dll.a", "lib/OXAUSB.def",
    "lib/x64/OXAUSB.lib", "lib/x64/libOXAUSB.dll.a", "lib/x64/OXAUSB.def",
    "cmake/OXAUSBConfig.cmake", "cmake/OXAUSBConfigVersion.cmake",
    f"python/oxausb-{VERSION}-py3-none-win32.whl", f"python/oxausb-{VERSION}-py3-none-win_amd64.whl",
    "examples/CMakeLists.txt", "examples/c/acquire.c", "examples/cpp/acquire.cpp",
    "examples/csharp/OxaUsb/NativeMethods.cs", "examples/csharp/Example/Program.cs",
    "docs/languages.md", "docs/x64.md", "docs/tool.md", "docs/python.md", "docs/CHANGELOG.md",
]
TOP_FOLDERS = {"bin", "cmake", "docs", "examples", "include", "lib", "python"}

# The DLLs of the SDK: (file, PE machine, export names, simulated)
DLLS = [
    ("bin/OXAUSB.dll", _pe.MACHINE_I386, "x86", False),
    ("bin/sim/OXAUSB.dll", _pe.MACHINE_I386, "x86", True),
    ("bin/x64/OXAUSB.dll", _pe.MACHINE_AMD64, "x64", False),
]


def test_the_zip_has_one_top_folder_with_the_sdk_tree() -> None:
    with zipfile.ZipFile(artefact(f"OXAUSB-{VERSION}-windows.zip")) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        assert archive.testzip() is None
    top = f"OXAUSB-{VERSION}/"
    assert all(n.startswith(top) for n in names)
    inside = {n[len(top):] for n in names}
    assert [r for r in REQUIRED if r not in inside] == []
    assert {n.split("/", 1)[0] for n in inside if "/" in n} == TOP_FOLDERS
    assert {n for n in inside if "/" not in n} == {"README.txt"}


@pytest.mark.parametrize("path, machine, kind, simulated", DLLS)
def test_each_dll_exports_the_eight_functions_and_carries_the_version(
    sdk32: Path, path: str, machine: int, kind: str, simulated: bool
) -> None:
    data = (sdk32 / path).read_bytes()
    assert _pe.machine(data) == machine
    assert _pe.read_exports(data) == {getattr(e, kind): e.ordinal for e in oxausb.EXPORTS}
    for field in ("FileVersion", "ProductVersion"):
        assert _pe.read_version_string(data, field) == VERSION
    assert oxausb._library.is_simulated_dll(str(sdk32 / path)) is simulated


def test_the_readme_names_every_top_folder_and_the_version(sdk32: Path) -> None:
    text = (sdk32 / "README.txt").read_bytes().decode("utf-8")
    assert f"OXAUSB {VERSION}" in text and "\r\n" in text
    for folder in TOP_FOLDERS:
        assert f"{folder}\\" in text, folder


def acquire_and_check(prefix: WinePrefix, tool: Path) -> None:
    """check, info and a short acquisition with the tool beside the simulated DLL."""
    version = prefix.run(tool, "--version").stdout
    assert f"oxausb {VERSION}" in version and "simulated card" in version
    assert "a supported card answers" in prefix.run(tool, "check").stdout
    info = prefix.run(tool, "info").stdout
    assert "Channels        16" in info and f"version {VERSION}" in info
    out = tool.parent / "acquired.csv"
    result = prefix.run(tool, "acquire", "--channels", "2", "--rate", "10240", "--gain", "1",
                        "--duration", "0.5", "-o", "acquired.csv", cwd=tool.parent)
    assert "acquired 5120 samples" in result.stderr
    rows = out.read_text().splitlines()
    assert len(rows) > 2560  # a header, then one row per scan of the two channels


@pytest.mark.parametrize("arch", ["win32", "win64"])
def test_the_tool_runs_on_the_simulated_dll_in_a_fresh_prefix(arch: str, request) -> None:
    prefix = request.getfixturevalue(f"prefix{arch[3:]}")
    sdk = request.getfixturevalue(f"sdk{arch[3:]}")
    acquire_and_check(prefix, sdk / "bin" / "sim" / "oxausb.exe")


def test_the_tool_beside_the_real_dll_finds_no_card(prefix32: WinePrefix, sdk32: Path) -> None:
    result = prefix32.run(sdk32 / "bin" / "oxausb.exe", "check", check=False)
    assert result.returncode == 1 and "257" in result.stdout + result.stderr


def kernel32_lib(work: Path, arch: str) -> Path:
    """kernel32.lib from a .def file: the MSVC-style clients link no Windows SDK."""
    if arch == "win32":
        def_file, machine = REPO / "tests" / "sdk" / "kernel32.def", ["-m", "i386", "-k"]
    else:
        def_file, machine = REPO / "bridge" / "tests" / "kernel32-x64.def", ["-m", "i386:x86-64"]
    lib = work / "kernel32.lib"
    run(["llvm-dlltool", *machine, "-d", def_file, "-l", lib])
    return lib


def msvc_c_client(sdk: Path, arch: str, work: Path) -> Path:
    """tests/c/c_client.c compiled by clang for *-pc-windows-msvc, linked by lld-link
    against the SDK's OXAUSB.lib: only include/ and lib/ of the zip."""
    target = "i686-pc-windows-msvc" if arch == "win32" else "x86_64-pc-windows-msvc"
    work.mkdir(parents=True, exist_ok=True)
    obj, exe = work / "c_client.obj", work / "c_client_msvc.exe"
    run(["clang-14", f"--target={target}", "-x", "c", "-std=c11", "-O1", "-fno-builtin",
         "-include", "stddef.h", "-Wall", "-Werror", f"-I{sdk / 'include'}",
         f"-I{REPO / 'tests' / 'c'}", "-c", REPO / "tests" / "c" / "c_client.c", "-o", obj])
    run(["lld-link", "/nologo", "/nodefaultlib", "/entry:ClientEntry", "/subsystem:console",
         f"/out:{exe}", obj, sdk / "lib" / LIB_FOLDER[arch] / "OXAUSB.lib",
         kernel32_lib(work, arch)])
    return exe


def mingw_c_client(sdk: Path, arch: str, work: Path) -> Path:
    """The zip's examples/c/acquire.c with MinGW gcc and lib/libOXAUSB.dll.a."""
    work.mkdir(parents=True, exist_ok=True)
    exe = work / "acquire_mingw.exe"
    triplet = "i686-w64-mingw32" if arch == "win32" else "x86_64-w64-mingw32"
    gcc = shutil.which(f"{triplet}-gcc-posix") or f"{triplet}-gcc"
    run([gcc, "-std=c99", "-Wall", "-Werror", "-static", f"-I{sdk / 'include'}",
         sdk / "examples" / "c" / "acquire.c", sdk / "lib" / LIB_FOLDER[arch] / "libOXAUSB.dll.a",
         "-o", exe])
    return exe


def dll_env(sdk: Path, arch: str) -> Dict[str, str]:
    """32-bit: the simulated DLL is copied beside the program. x64: the x64 DLL and its
    bridge stay in bin\\x64, on the search path, and the bridge loads the simulated DLL."""
    if arch == "win32":
        return {}
    return {"WINEPATH": f"Z:{sdk / 'bin' / 'x64'}", "OXAUSB_BRIDGE_DLL": "sim"}


@pytest.mark.parametrize("arch", ["win32", "win64"])
def test_c_clients_built_from_the_zip_alone_run(arch: str, request) -> None:
    prefix: WinePrefix = request.getfixturevalue(f"prefix{arch[3:]}")
    sdk: Path = request.getfixturevalue(f"sdk{arch[3:]}")
    work = prefix.drive_c / "c-clients"
    for exe, says in ((msvc_c_client(sdk, arch, work), "all checks passed"),
                      (mingw_c_client(sdk, arch, work), "StopAD returned 0")):
        if arch == "win32":
            shutil.copy(sdk / "bin" / "sim" / "OXAUSB.dll", exe.parent / "OXAUSB.dll")
        result = prefix.run(exe, cwd=exe.parent, env=dll_env(sdk, arch))
        assert says in result.stdout, result.stdout


@pytest.mark.parametrize("arch", ["win32", "win64"])
def test_a_cmake_project_finds_the_package_in_the_unpacked_zip(arch: str, request) -> None:
    prefix: WinePrefix = request.getfixturevalue(f"prefix{arch[3:]}")
    sdk: Path = request.getfixturevalue(f"sdk{arch[3:]}")
    build = prefix.drive_c / "examples-build"
    run(["cmake", "-S", sdk / "examples", "-B", build, f"--toolchain={TOOLCHAINS[arch]}",
         # A cross toolchain looks for packages in its own root only: name the SDK's.
         f"-DOXAUSB_DIR={sdk / 'cmake'}", "-DCMAKE_BUILD_TYPE=Release"])
    run(["cmake", "--build", build, "-j", "2"])
    # Each exits 0 after a session ended by StopAD 0; the C one also says so.
    prefix.run(build / "acquire_cpp.exe", cwd=build, env=dll_env(sdk, arch))
    result = prefix.run(build / "acquire_c.exe", cwd=build, env=dll_env(sdk, arch))
    assert "StopAD returned 0" in result.stdout, result.stdout
