"""The NSIS installer in a fresh 32-bit Wine prefix: an older version installed silently
with the PATH option, this one over it (the old files go, the PATH choice stays), the
installed tree, tool, Start menu and registry entry; the same version again over the first;
the silent uninstall, after which no file and no registry key of ours is left; a PATH too
long to change safely is left alone."""

from __future__ import annotations

import os
import subprocess
import zipfile
from pathlib import Path
from typing import Dict, List, Optional

import pytest

from conftest import REPO, VERSION, WinePrefix, artefact, fresh_prefix, run

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OXAUSB"
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
INSTALL_DIR = r"C:\Program Files\OXAUSB"
MENU = "ProgramData/Microsoft/Windows/Start Menu/Programs/OXAUSB"


def reg_query(prefix: WinePrefix, key: str, value: Optional[str] = None) -> Optional[str]:
    """A registry value's data (or the key's listing when no value is named); None if absent."""
    args = ["reg", "query", key] + (["/v", value] if value else [])
    result = prefix.run(Path(args[0]), *args[1:], check=False)
    if result.returncode != 0:
        return None
    if value is None:
        return result.stdout
    for line in result.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if parts and parts[0].lower() == value.lower():
            return parts[2] if len(parts) > 2 else ""
    return None


def tree(prefix: WinePrefix) -> List[str]:
    """Every file of drive_c that is not Wine's own scratch (temporary files, caches)."""
    skip = ("windows/temp/", "users/")
    return sorted(p.relative_to(prefix.drive_c).as_posix() for p in prefix.drive_c.rglob("*")
                  if p.is_file() and not p.relative_to(prefix.drive_c).as_posix().startswith(skip))


def registry_mentions(prefix: WinePrefix) -> List[str]:
    prefix.wait()  # Wine writes the registry files when its server ends
    found = []
    for hive in ("system.reg", "user.reg", "userdef.reg"):
        text = (prefix.path / hive).read_text(encoding="utf-8", errors="replace")
        found += [f"{hive}: {line}" for line in text.splitlines() if "oxausb" in line.lower()]
    return found


def installed_dir(prefix: WinePrefix) -> Path:
    return prefix.drive_c / "Program Files" / "OXAUSB"


def sdk_files() -> List[str]:
    with zipfile.ZipFile(artefact(f"OXAUSB-{VERSION}-windows.zip")) as archive:
        top = f"OXAUSB-{VERSION}/"
        return sorted(n[len(top):] for n in archive.namelist() if not n.endswith("/"))


def install(prefix: WinePrefix, *options: str, setup: Optional[Path] = None) -> None:
    setup = setup or artefact(f"OXAUSB-{VERSION}-setup.exe")
    prefix.run(setup, "/S", *options, f"/D={INSTALL_DIR}")
    prefix.wait()


OLD_VERSION = "0.9.0"
OLD_ONLY = "docs/only-in-0.9.txt"


@pytest.fixture(scope="module")
def old_setup(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """An installer of an older version: the release's tree with one file more, made by the
    release's own installer script."""
    work = tmp_path_factory.mktemp("old-setup")
    with zipfile.ZipFile(artefact(f"OXAUSB-{VERSION}-windows.zip")) as archive:
        archive.extractall(work)
    tree = work / f"OXAUSB-{VERSION}"
    (tree / OLD_ONLY).write_text("a file that the new version no longer has")
    setup = work / f"OXAUSB-{OLD_VERSION}-setup.exe"
    run(["bash", REPO / "packaging" / "windows" / "installer.sh", tree, OLD_VERSION, setup])
    return setup


def path_entries(prefix: WinePrefix) -> List[str]:
    value = reg_query(prefix, ENVIRONMENT_KEY, "Path") or ""
    return [e for e in value.split(";") if e]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory: pytest.TempPathFactory) -> WinePrefix:
    return fresh_prefix(tmp_path_factory.mktemp("installer"), "win32")


def test_upgrade_reinstall_and_uninstall_leave_the_prefix_as_it_was(
    prefix: WinePrefix, old_setup: Path
) -> None:
    before_files = tree(prefix)
    before_path = path_entries(prefix)
    assert registry_mentions(prefix) == []
    installed = installed_dir(prefix)
    our_entry = INSTALL_DIR + r"\bin"

    install(prefix, "/PATH", setup=old_setup)
    assert (installed / OLD_ONLY).is_file()
    assert reg_query(prefix, UNINSTALL_KEY, "DisplayVersion") == OLD_VERSION
    assert path_entries(prefix) == before_path + [our_entry]

    # The new version over the old one: the old one's files go, its PATH choice stays.
    install(prefix)
    assert sorted(p.relative_to(installed).as_posix() for p in installed.rglob("*")
                  if p.is_file()) == sorted(sdk_files() + ["Uninstall.exe"])
    assert sorted(p.name for p in (prefix.drive_c / MENU).iterdir()) == [
        "OXAUSB guides.lnk", "OXAUSB read me.lnk", "Uninstall OXAUSB.lnk"]
    assert reg_query(prefix, UNINSTALL_KEY, "DisplayVersion") == VERSION
    assert reg_query(prefix, UNINSTALL_KEY, "DisplayName") == f"OXAUSB {VERSION}"
    major, minor = (int(part) for part in VERSION.split(".")[:2])
    assert reg_query(prefix, UNINSTALL_KEY, "VersionMajor") == hex(major)
    assert reg_query(prefix, UNINSTALL_KEY, "VersionMinor") == hex(minor)
    assert reg_query(prefix, UNINSTALL_KEY, "QuietUninstallString") == \
        f'"{INSTALL_DIR}\\Uninstall.exe" /S'
    assert path_entries(prefix) == before_path + [our_entry]
    tool = installed / "bin" / "sim" / "oxausb.exe"
    assert "a supported card answers" in prefix.run(tool, "check").stdout

    # The same version again: the same tree, still one PATH entry, the tool still runs.
    install(prefix, "/PATH")
    assert path_entries(prefix) == before_path + [our_entry]
    assert f"oxausb {VERSION}" in prefix.run(tool, "--version").stdout

    # A file of the user's in the folder stays, with its folder; ours all go.
    mine = installed / "docs" / "my notes.txt"
    mine.write_text("mine")
    prefix.run(installed / "Uninstall.exe", "/S")
    prefix.wait()
    assert mine.read_text() == "mine"
    mine.unlink()
    for folder in (installed / "docs", installed):
        folder.rmdir()
    assert tree(prefix) == before_files
    assert path_entries(prefix) == before_path
    assert registry_mentions(prefix) == []


def test_a_path_too_long_to_change_safely_is_left_as_it_was(prefix: WinePrefix) -> None:
    # Longer than the installer's 1024-character strings: cut, it would lose entries.
    long_path = ";".join(f"C:\\tools\\t{i:03d}" for i in range(100))
    prefix.run(Path("reg"), "add", ENVIRONMENT_KEY, "/v", "Path", "/t", "REG_EXPAND_SZ",
               "/d", long_path, "/f")
    before = path_entries(prefix)
    install(prefix, "/PATH")
    assert path_entries(prefix) == before
    assert reg_query(prefix, UNINSTALL_KEY, "AddedToPath") is None
    prefix.run(installed_dir(prefix) / "Uninstall.exe", "/S")
    prefix.wait()
    assert path_entries(prefix) == before and registry_mentions(prefix) == []
