"""What the release tests share: dist/, the version, the Windows SDK unpacked into fresh
Wine prefixes (32- and 64-bit), and running programs there.

Run after `bash scripts/release.sh` (the release stage of scripts/test-all.sh)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import pytest

REPO = Path(__file__).resolve().parents[2]
DIST = REPO / "dist"
WINE_RUN = REPO / "tests" / "wine" / "wine-run.sh"
sys.path.insert(0, str(REPO / "python"))
# Wine, pip and lintian want a home; CI jobs do not always set one.
if not os.environ.get("HOME"):
    os.environ["HOME"] = tempfile.mkdtemp(prefix="oxausb-release-home-")

# Headless, unpaced simulated card: nothing waits on a message box or on the card's pace.
QUICK_CARD = "pacing=none,messages=print"


def project_version() -> str:
    text = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(OXAUSB VERSION ([0-9.]+)", text).group(1)


VERSION = project_version()


def artefact(name: str) -> Path:
    path = DIST / name
    if not path.is_file():
        pytest.fail(f"{path} is missing: run `bash scripts/release.sh` first")
    return path


def run(command: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    """Runs a command, failing the test with its output when it fails."""
    kwargs.setdefault("timeout", 300)
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        pytest.fail(f"{' '.join(map(str, command))} exited {result.returncode}\n"
                    f"{result.stdout}\n{result.stderr}")
    return result


@dataclass
class WinePrefix:
    path: Path
    arch: str  # win32 or win64

    def env(self, extra: Optional[Dict[str, str]] = None) -> Dict[str, str]:
        env = dict(os.environ, OXAUSB_WINE_ARCH=self.arch, OXAUSB_WINE_TIMEOUT="120",
                   OXAUSB_SIM_CARD=QUICK_CARD)
        env.pop("OXAUSB_BRIDGE_DLL", None)
        env.update(extra or {})
        return env

    def run(self, program: Path, *args: str, cwd: Optional[Path] = None,
            env: Optional[Dict[str, str]] = None, check: bool = True) -> subprocess.CompletedProcess:
        command = [str(WINE_RUN), str(self.path), str(program), *args]
        result = subprocess.run(command, capture_output=True, text=True, cwd=cwd,
                                env=self.env(env), timeout=300)
        if check and result.returncode != 0:
            pytest.fail(f"{program.name} {' '.join(args)} exited {result.returncode} under "
                        f"Wine ({self.arch})\n{result.stdout}\n{result.stderr}")
        return result

    @property
    def drive_c(self) -> Path:
        return self.path / "drive_c"

    def wait(self) -> None:
        """Waits for every program of the prefix to end (and the registry to be written)."""
        subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=str(self.path)),
                       timeout=300, check=False)


def fresh_prefix(base: Path, arch: str) -> WinePrefix:
    prefix = WinePrefix(base / f"prefix-{arch}", arch)
    run([WINE_RUN, prefix.path, "--init"], env=prefix.env())
    return prefix


def unpack_sdk(prefix: WinePrefix) -> Path:
    """The zip unpacked into C:\\ of the prefix, as a user would; its top folder."""
    with zipfile.ZipFile(artefact(f"OXAUSB-{VERSION}-windows.zip")) as archive:
        archive.extractall(prefix.drive_c)
    return prefix.drive_c / f"OXAUSB-{VERSION}"


@pytest.fixture(scope="session")
def prefix32(tmp_path_factory: pytest.TempPathFactory) -> WinePrefix:
    return fresh_prefix(tmp_path_factory.mktemp("wine32"), "win32")


@pytest.fixture(scope="session")
def prefix64(tmp_path_factory: pytest.TempPathFactory) -> WinePrefix:
    return fresh_prefix(tmp_path_factory.mktemp("wine64"), "win64")


@pytest.fixture(scope="session")
def sdk32(prefix32: WinePrefix) -> Path:
    return unpack_sdk(prefix32)


@pytest.fixture(scope="session")
def sdk64(prefix64: WinePrefix) -> Path:
    return unpack_sdk(prefix64)


def files_under(folder: Path) -> List[str]:
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file())
