"""dist/ as a whole: one version in every name, the checksums, and the release command's
refusal to build a version that has no release notes."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path
from typing import Optional

import pytest

from conftest import DIST, REPO, VERSION, run

ARTEFACTS = [
    rf"OXAUSB-{re.escape(VERSION)}-windows\.zip",
    rf"OXAUSB-{re.escape(VERSION)}-setup\.exe",
    rf"oxausb-{re.escape(VERSION)}-py3-none-win32\.whl",
    rf"oxausb-{re.escape(VERSION)}-py3-none-win_amd64\.whl",
    rf"oxausb-{re.escape(VERSION)}-py3-none-manylinux_2_\d+_x86_64\.whl",
    rf"oxausb_{re.escape(VERSION)}_amd64\.deb",
    rf"liboxausb1_{re.escape(VERSION)}_amd64\.deb",
    rf"liboxausb-dev_{re.escape(VERSION)}_amd64\.deb",
]


def test_dist_holds_each_artefact_once_named_with_the_version() -> None:
    names = sorted(p.name for p in DIST.iterdir() if p.name != "SHA256SUMS")
    unmatched = [n for n in names if not any(re.fullmatch(a, n) for a in ARTEFACTS)]
    assert unmatched == []
    for pattern in ARTEFACTS:
        assert len([n for n in names if re.fullmatch(pattern, n)]) == 1, pattern


def test_sha256sums_lists_every_artefact_and_verifies() -> None:
    lines = (DIST / "SHA256SUMS").read_text().splitlines()
    listed = sorted(line.split(None, 1)[1].lstrip("*") for line in lines)
    assert listed == sorted(p.name for p in DIST.iterdir() if p.name != "SHA256SUMS")
    run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=DIST)


def test_a_changed_file_fails_the_checksums(tmp_path: Path) -> None:
    copy = tmp_path / "dist"
    shutil.copytree(DIST, copy)
    victim = next(p for p in copy.iterdir() if p.suffix == ".deb")
    data = bytearray(victim.read_bytes())
    data[len(data) // 2] ^= 0x01
    victim.write_bytes(bytes(data))
    result = subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=copy,
                            capture_output=True, text=True)
    assert result.returncode != 0 and victim.name in result.stdout


def release_tree(tree: Path, cmake_version: str, changelog: Optional[str]) -> None:
    """A tree with the release command, its version and its notes."""
    (tree / "scripts").mkdir()
    shutil.copy(REPO / "scripts" / "release.sh", tree / "scripts")
    cmake_lists = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    (tree / "CMakeLists.txt").write_text(
        cmake_lists.replace(f"VERSION {VERSION}", f"VERSION {cmake_version}", 1))
    if changelog is not None:
        (tree / "CHANGELOG.md").write_text(changelog)


def run_release(tree: Path, *options: str) -> subprocess.CompletedProcess:
    """scripts/release.sh with the shell's basic tools and git only: with no compiler, a
    release that passes the checks stops at the build, and a refusal comes before it."""
    tools = tree / "tools"
    tools.mkdir()
    for tool in ("dirname", "sed", "grep", "rm", "mkdir", "nproc", "date", "git"):
        (tools / tool).symlink_to(shutil.which(tool))
    return subprocess.run([shutil.which("bash"), "scripts/release.sh", *options], cwd=tree,
                          capture_output=True, text=True, timeout=120,
                          env={"PATH": str(tools), "HOME": str(tree)})


@pytest.mark.parametrize("cmake_version, changelog, refused", [
    (VERSION, f"## [Unreleased]\n\n## [{VERSION}] - 2026-12-19\n", False),
    ("9.8.7", f"## [Unreleased]\n\n## [{VERSION}] - 2026-12-19\n", True),  # bumped, no notes
    (VERSION, f"## [Unreleased]\n\n- {VERSION} is coming\n", True),  # only mentioned
    (VERSION, f"## [{VERSION}]\n", True),  # no release date
    (VERSION, None, True),  # no CHANGELOG.md at all
])
def test_the_release_refuses_a_version_without_release_notes(
    tmp_path: Path, cmake_version: str, changelog: Optional[str], refused: bool
) -> None:
    release_tree(tmp_path, cmake_version, changelog and "# Changelog\n\n" + changelog)
    result = run_release(tmp_path, "--allow-dirty")
    if refused:
        assert result.returncode == 1
        assert f"CHANGELOG.md has no section '## [{cmake_version}]" in result.stderr
    else:
        assert "CHANGELOG.md" not in result.stderr
        assert f"=== release {cmake_version} ===" in result.stdout


@pytest.mark.parametrize("options, refused", [([], True), (["--allow-dirty"], False)])
def test_the_release_refuses_uncommitted_changes(tmp_path: Path, options, refused) -> None:
    notes = (REPO / "CHANGELOG.md").read_text(encoding="utf-8")
    release_tree(tmp_path, VERSION, notes)
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t.invalid", "-C", tmp_path]
    run(["git", "init", "-q", tmp_path])
    run([*git, "add", "-A"])
    run([*git, "commit", "-qm", "release"])
    (tmp_path / "CHANGELOG.md").write_text("changed after the commit\n" + notes)
    result = run_release(tmp_path, *options)
    assert ("uncommitted changes" in result.stderr) is refused
    assert (f"=== release {VERSION} ===" in result.stdout) is not refused


def test_the_changelog_has_a_section_for_every_version_from_1_0_0() -> None:
    text = (REPO / "CHANGELOG.md").read_text(encoding="utf-8")
    sections = re.findall(r"^## \[([^\]]+)\](?: - (\d{4}-\d{2}-\d{2}))?$", text, re.M)
    assert sections[0] == ("Unreleased", "")
    versions = [v for v, _ in sections[1:]]
    assert versions[-1] == "1.0.0" and VERSION in versions
    assert all(date for _, date in sections[1:])
