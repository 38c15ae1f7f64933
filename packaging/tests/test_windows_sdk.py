"""The Windows SDK zip as a user gets it: its tree, its DLLs' exports and versions, the tool
in fresh 32- and 64-bit Wine prefixes, C clients built from its include/ and lib/ alone
(MSVC-style with clang and lld-link, and MinGW), and a CMake project that finds its package."""

from __future__ import annotations

import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

import oxausb
from oxausb import _pe
from conftest import REPO, VERSION, WinePrefix, artefact, files_under, run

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


def kernel32_lib(work: Path) -> Path:
    """kernel32.lib from a .def file: the MSVC-style client links no Windows SDK."""
    lib = work / "kernel32.lib"
    run(["llvm-dlltool", "-m", "i386", "-k", "-d", REPO / "tests" / "sdk" / "kernel32.def",
         "-l", lib])
    return lib


def msvc_c_client(sdk: Path, work: Path) -> Path:
    """tests/c/c_client.c compiled by clang for i686-pc-windows-msvc, linked by lld-link
    against the SDK's OXAUSB.lib: only include/ and lib/ of the zip."""
    work.mkdir(parents=True, exist_ok=True)
    obj, exe = work / "c_client.obj", work / "c_client_msvc.exe"
    run(["clang-14", "--target=i686-pc-windows-msvc", "-x", "c", "-std=c11", "-O1", "-fno-builtin",
         "-Wall", "-Werror", f"-I{sdk / 'include'}", f"-I{REPO / 'tests' / 'c'}",
         "-c", REPO / "tests" / "c" / "c_client.c", "-o", obj])
    run(["lld-link", "/nologo", "/nodefaultlib", "/entry:ClientEntry", "/subsystem:console",
         f"/out:{exe}", obj, sdk / "lib" / "OXAUSB.lib", kernel32_lib(work)])
    return exe


def mingw_c_client(sdk: Path, work: Path) -> Path:
    """The zip's examples/c/acquire.c with MinGW gcc and lib/libOXAUSB.dll.a."""
    work.mkdir(parents=True, exist_ok=True)
    exe = work / "acquire_mingw.exe"
    gcc = shutil.which("i686-w64-mingw32-gcc-posix") or "i686-w64-mingw32-gcc"
    run([gcc, "-std=c99", "-Wall", "-Werror", "-static", f"-I{sdk / 'include'}",
         sdk / "examples" / "c" / "acquire.c", sdk / "lib" / "libOXAUSB.dll.a", "-o", exe])
    return exe


def test_c_clients_built_from_the_zip_alone_run_in_32_bits(prefix32: WinePrefix, sdk32: Path) -> None:
    work = prefix32.drive_c / "c-clients"
    for exe in (msvc_c_client(sdk32, work), mingw_c_client(sdk32, work)):
        shutil.copy(sdk32 / "bin" / "sim" / "OXAUSB.dll", exe.parent / "OXAUSB.dll")
        result = prefix32.run(exe, cwd=exe.parent)
        assert "StopAD returned 0" in result.stdout or "all checks passed" in result.stdout, \
            result.stdout


@pytest.mark.parametrize("arch", ["win32", "win64"])
def test_a_cmake_project_finds_the_package_in_the_unpacked_zip(arch: str, request) -> None:
    prefix: WinePrefix = request.getfixturevalue(f"prefix{arch[3:]}")
    sdk: Path = request.getfixturevalue(f"sdk{arch[3:]}")
    build = prefix.drive_c / "examples-build"
    run(["cmake", "-S", sdk / "examples", "-B", build, f"--toolchain={TOOLCHAINS[arch]}",
         # A cross toolchain looks for packages in its own root only: name the SDK's.
         f"-DOXAUSB_DIR={sdk / 'cmake'}", "-DCMAKE_BUILD_TYPE=Release"])
    run(["cmake", "--build", build, "-j", "2"])
    env = {}
    if arch == "win64":  # the x64 DLL and its bridge stay in the SDK's bin\x64
        env = {"WINEPATH": f"Z:{str(sdk / 'bin' / 'x64')}", "OXAUSB_BRIDGE_DLL": "sim"}
    # Each exits 0 after a session ended by StopAD 0; the C one also says so.
    prefix.run(build / "acquire_cpp.exe", cwd=build, env=env)
    if arch == "win32":  # C: 32-bit only (the x64 import libraries carry the C++ names)
        result = prefix.run(build / "acquire_c.exe", cwd=build, env=env)
        assert "StopAD returned 0" in result.stdout, result.stdout
