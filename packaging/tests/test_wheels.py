"""The three wheels: their tags and contents, the libraries inside (export tables, glibc
symbol versions), each installed into a fresh venv or target folder with what `pip show -f`
lists, and the Linux wheel running the README's example with no OXAUSB_LIBRARY."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import zipfile
from email.parser import Parser
from pathlib import Path
from typing import Dict, List

import pytest

import oxausb
from oxausb import _pe
from conftest import DIST, REPO, VERSION, artefact, run

PACKAGE_FILES = sorted(
    p.relative_to(REPO / "python").as_posix()
    for p in (REPO / "python" / "oxausb").rglob("*")
    if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"
)
# What each wheel carries beside the package, and the machine and names of each DLL.
BUNDLED: Dict[str, Dict[str, tuple]] = {
    "win32": {"OXAUSB.dll": (_pe.MACHINE_I386, "x86"), "sim/OXAUSB.dll": (_pe.MACHINE_I386, "x86")},
    "win_amd64": {"OXAUSB.dll": (_pe.MACHINE_I386, "x86"), "sim/OXAUSB.dll": (_pe.MACHINE_I386, "x86"),
                  "x64/OXAUSB.dll": (_pe.MACHINE_AMD64, "x64"),
                  "x64/oxausb-bridge.exe": (_pe.MACHINE_I386, None)},
    "linux": {"liboxausb.so.1": (None, "linux")},
}


def linux_wheel() -> Path:
    found = sorted(DIST.glob(f"oxausb-{VERSION}-py3-none-manylinux_2_*_x86_64.whl"))
    assert len(found) == 1, found
    return found[0]


def wheel_path(kind: str) -> Path:
    return linux_wheel() if kind == "linux" else artefact(f"oxausb-{VERSION}-py3-none-{kind}.whl")


def intended_files(kind: str) -> List[str]:
    return sorted(PACKAGE_FILES + [f"oxausb/_bundled/{name}" for name in BUNDLED[kind]])


@pytest.mark.parametrize("kind", sorted(BUNDLED))
def test_each_wheel_holds_the_package_and_its_libraries_under_its_tag(kind: str) -> None:
    path = wheel_path(kind)
    tag = path.name[len(f"oxausb-{VERSION}-"):-len(".whl")]
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        info = f"oxausb-{VERSION}.dist-info"
        wheel_file = Parser().parsestr(wheel.read(f"{info}/WHEEL").decode())
        metadata = Parser().parsestr(wheel.read(f"{info}/METADATA").decode())
        version_module = wheel.read("oxausb/_version.py").decode()
        record = wheel.read(f"{info}/RECORD").decode().splitlines()
    assert sorted(n for n in names if not n.startswith(info)) == intended_files(kind)
    assert sorted(names) == sorted(r.split(",", 1)[0] for r in record)
    assert wheel_file["Tag"] == tag and wheel_file["Root-Is-Purelib"] == "false"
    assert metadata["Version"] == VERSION and f'__version__ = "{VERSION}"' in version_module


@pytest.mark.parametrize("kind, name", [(k, n) for k in ("win32", "win_amd64") for n in BUNDLED[k]])
def test_the_windows_wheels_dlls_are_the_sdks_with_its_exports(kind: str, name: str) -> None:
    machine, names = BUNDLED[kind][name]
    with zipfile.ZipFile(wheel_path(kind)) as wheel:
        data = wheel.read(f"oxausb/_bundled/{name}")
    with zipfile.ZipFile(artefact(f"OXAUSB-{VERSION}-windows.zip")) as sdk:
        assert data == sdk.read(f"OXAUSB-{VERSION}/bin/{name}")
    assert _pe.machine(data) == machine
    if names:
        assert _pe.read_exports(data) == {getattr(e, names): e.ordinal for e in oxausb.EXPORTS}


def test_the_linux_wheels_tag_is_the_newest_glibc_its_library_needs(tmp_path: Path) -> None:
    path = linux_wheel()
    with zipfile.ZipFile(path) as wheel:
        library = tmp_path / "liboxausb.so.1"
        library.write_bytes(wheel.read("oxausb/_bundled/liboxausb.so.1"))
    minor = int(re.search(r"manylinux_2_(\d+)_x86_64", path.name).group(1))
    versions = run(["readelf", "--version-info", "--wide", library]).stdout
    needed_minors = {int(m) for m in re.findall(r"Name: GLIBC_2\.(\d+)", versions)}
    assert max(needed_minors) == minor
    dynamic = run(["readelf", "--dynamic", "--wide", library]).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed <= {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}  # no libstdc++
    assert not re.search(r"GLIBCXX_|CXXABI_", versions)
    exported = run(["nm", "-D", "--defined-only", library]).stdout.split()
    assert {e.linux for e in oxausb.EXPORTS} <= set(exported)


def fresh_venv(tmp_path: Path) -> Path:
    venv = tmp_path / "venv"
    # Debian's numpy from the system; nothing comes from the network.
    run([sys.executable, "-m", "venv", "--system-site-packages", venv])
    return venv / "bin" / "python"


# What pip itself writes beside the wheel's metadata.
PIP_METADATA = {"INSTALLER", "REQUESTED", "direct_url.json"}


def pip_show_files(python: Path, env: Dict[str, str]) -> List[str]:
    """The installed files that `pip show -f` lists, checking its metadata files on the way."""
    shown = run([python, "-m", "pip", "show", "-f", "oxausb"], env=env).stdout
    files = shown.split("\nFiles:\n", 1)[1].split()
    info = f"oxausb-{VERSION}.dist-info/"
    metadata = {f[len(info):] for f in files if f.startswith(info)}
    assert {"METADATA", "RECORD", "WHEEL"} <= metadata <= {"METADATA", "RECORD", "WHEEL"} | PIP_METADATA
    return sorted(f for f in files if not f.startswith(info))


def clean_env(**extra: str) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("OXAUSB_LIBRARY", "OXAUSB_SIM_CARD", "PYTHONPATH", "OXAUSB_BRIDGE_DLL")}
    env.update(extra)
    return env


def readme_example() -> str:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_linux_wheel_runs_the_readme_example_on_its_own_library(tmp_path: Path) -> None:
    python = fresh_venv(tmp_path)
    env = clean_env()
    run([python, "-m", "pip", "install", "--no-index", "--no-compile", "-q", linux_wheel()],
        env=env)
    assert pip_show_files(python, env) == intended_files("linux")
    result = run([python, "-c", readme_example()], cwd=tmp_path, env=env, timeout=120)
    assert result.stdout.splitlines() == [
        "16 1.0235", "2560 scans at 10240 Hz, ch0 from -1.001 V to +1.001 V"]
    # The library loaded is the wheel's, by default and for the simulated card alike.
    probe = ("import oxausb; print(oxausb.load().path); print(oxausb.load(simulated=True).path);"
             "print(oxausb.__version__)")
    default, simulated, version = run([python, "-c", probe], cwd=tmp_path, env=env).stdout.split()
    site = run([python, "-c", "import oxausb, os; print(os.path.dirname(oxausb.__file__))"],
               cwd=tmp_path, env=env).stdout.strip()
    assert default == simulated == os.path.realpath(f"{site}/_bundled/liboxausb.so.1")
    assert version == VERSION
    # OXAUSB_LIBRARY still wins over the bundled library.
    other = tmp_path / "elsewhere" / "liboxausb.so.1"
    other.parent.mkdir()
    other.write_bytes(Path(default).read_bytes())
    chosen = run([python, "-c", "import oxausb; print(oxausb.load().path)"], cwd=tmp_path,
                 env=clean_env(OXAUSB_LIBRARY=str(other))).stdout.strip()
    assert chosen == str(other)


@pytest.mark.parametrize("kind", ["win32", "win_amd64"])
def test_a_windows_wheel_installs_for_its_platform_only(tmp_path: Path, kind: str) -> None:
    python = fresh_venv(tmp_path)
    env = clean_env()
    refused = subprocess.run([python, "-m", "pip", "install", "--no-index", "-q", wheel_path(kind)],
                             capture_output=True, text=True, env=env)
    assert refused.returncode != 0 and "is not a supported wheel on this platform" in refused.stderr
    target = tmp_path / "windows-site"
    run([python, "-m", "pip", "install", "--no-index", "--no-compile", "--no-deps", "-q",
         "--only-binary=:all:", "--platform", kind, "--target", target, wheel_path(kind)], env=env)
    assert pip_show_files(python, clean_env(PYTHONPATH=str(target))) == intended_files(kind)
