"""The Debian packages: their fields and contents, the three extracted into a throwaway
root with the tool run from there, a C program built with pkg-config and one with the
CMake package from that root, and lintian."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path
from typing import Dict, List

import pytest

from conftest import REPO, VERSION, artefact, run

LIBDIR = "usr/lib/x86_64-linux-gnu"
# package: (files and links it must hold, its dependencies on the others)
PACKAGES: Dict[str, tuple] = {
    "liboxausb1": ([f"{LIBDIR}/liboxausb.so.{VERSION}", f"{LIBDIR}/liboxausb.so.1"], []),
    "liboxausb-dev": ([
        "usr/include/oxausb.h", f"{LIBDIR}/liboxausb.so", f"{LIBDIR}/pkgconfig/oxausb.pc",
        f"{LIBDIR}/cmake/OXAUSB/OXAUSBConfig.cmake",
        f"{LIBDIR}/cmake/OXAUSB/OXAUSBConfigVersion.cmake",
        f"{LIBDIR}/cmake/OXAUSB/OXAUSBTargets.cmake",
    ], [f"liboxausb1 (= {VERSION})"]),
    "oxausb": ([
        "usr/bin/oxausb", "usr/share/man/man1/oxausb.1.gz", "usr/share/doc/oxausb/README.md",
        "usr/share/doc/oxausb/CHANGELOG.md", "usr/share/doc/oxausb/tool.md",
        "usr/share/doc/oxausb/languages.md",
    ], [f"liboxausb1 (= {VERSION})"]),
}


def deb(package: str) -> Path:
    return artefact(f"{package}_{VERSION}_amd64.deb")


def contents(package: str) -> List[str]:
    listing = run(["dpkg-deb", "--contents", deb(package)]).stdout.splitlines()
    return [re.sub(r" -> .*$", "", line.split(None, 5)[5]).lstrip("./") for line in listing]


@pytest.mark.parametrize("package", sorted(PACKAGES))
def test_each_package_has_its_fields_and_files(package: str) -> None:
    files, depends = PACKAGES[package]
    field = lambda name: run(["dpkg-deb", "--field", deb(package), name]).stdout.strip()  # noqa: E731
    assert (field("Package"), field("Version"), field("Architecture")) == (package, VERSION, "amd64")
    for dependency in depends:
        assert dependency in field("Depends").split(", ")
    listed = contents(package)
    assert [f for f in files if f not in listed] == []
    assert f"usr/share/doc/{package}/copyright" in listed
    # Owned by root and no file outside /usr.
    listing = run(["dpkg-deb", "--contents", deb(package)]).stdout.splitlines()
    assert {line.split()[1] for line in listing} == {"root/root"}
    assert all(f == "" or f.startswith("usr/") for f in listed)


def test_the_library_package_tells_dpkg_about_its_soname() -> None:
    shlibs = run(["dpkg-deb", "--info", deb("liboxausb1"), "shlibs"]).stdout
    assert shlibs.split() == ["liboxausb", "1", "liboxausb1", "(>=", f"{VERSION})"]
    triggers = run(["dpkg-deb", "--info", deb("liboxausb1"), "triggers"]).stdout
    assert triggers.strip() == "activate-noawait ldconfig"


@pytest.fixture(scope="module")
def root(tmp_path_factory: pytest.TempPathFactory) -> Path:
    target = tmp_path_factory.mktemp("debroot")
    for package in PACKAGES:
        run(["dpkg-deb", "--extract", deb(package), target])
    return target


def root_env(root: Path, **extra: str) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("OXAUSB_")}
    env.update(LD_LIBRARY_PATH=str(root / LIBDIR), OXAUSB_SIM_CARD="pacing=none", **extra)
    return env


def test_the_tool_runs_from_the_extracted_root(root: Path, tmp_path: Path) -> None:
    tool = root / "usr" / "bin" / "oxausb"
    env = root_env(root)
    version = run([tool, "--version"], env=env).stdout
    assert f"oxausb {VERSION}" in version
    assert f"{root / LIBDIR}/liboxausb.so.{VERSION}" in version  # the root's library, not another
    assert "a supported card answers" in run([tool, "check"], env=env).stdout
    run([tool, "acquire", "--channels", "4", "--rate", "10240", "--gain", "1", "--duration", "1",
         "-o", tmp_path / "out.npy"], env=env)
    assert (tmp_path / "out.npy").stat().st_size > 10240 * 2


def guide_c_program(tmp_path: Path) -> Path:
    text = (REPO / "docs" / "languages.md").read_text(encoding="utf-8")
    source = tmp_path / "acquire.c"
    source.write_text(re.search(r"```c\n(.*?)```", text, re.S).group(1))
    return source


def test_pkg_config_builds_and_runs_a_c_program(root: Path, tmp_path: Path) -> None:
    env = root_env(root, PKG_CONFIG_PATH="", PKG_CONFIG_LIBDIR=str(root / LIBDIR / "pkgconfig"),
                   PKG_CONFIG_SYSROOT_DIR=str(root), PKG_CONFIG_ALLOW_SYSTEM_CFLAGS="1",
                   PKG_CONFIG_ALLOW_SYSTEM_LIBS="1")
    assert run(["pkg-config", "--modversion", "oxausb"], env=env).stdout.strip() == VERSION
    flags = run(["pkg-config", "--cflags", "--libs", "oxausb"], env=env).stdout.split()
    assert f"-I{root}/usr/include" in flags and "-loxausb" in flags
    program = tmp_path / "acquire"
    run(["gcc", "-std=c99", "-Wall", "-Werror", guide_c_program(tmp_path), *flags, "-o", program],
        env=env)
    assert "StopAD returned 0" in run([program], env=env).stdout


def test_the_cmake_package_in_the_root_is_found(root: Path, tmp_path: Path) -> None:
    project = tmp_path / "project"
    project.mkdir()
    guide_c_program(project)
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.16)\nproject(user C)\n"
        "find_package(OXAUSB 1 REQUIRED)\nadd_executable(acquire acquire.c)\n"
        "target_link_libraries(acquire PRIVATE OXAUSB::oxausb)\n")
    build = tmp_path / "build"
    run(["cmake", "-S", project, "-B", build, f"-DOXAUSB_DIR={root / LIBDIR / 'cmake' / 'OXAUSB'}"])
    run(["cmake", "--build", build])
    assert "StopAD returned 0" in run([build / "acquire"], env=root_env(root)).stdout


def explained_tags() -> List[str]:
    """The lintian tags that docs/release.md explains (a list under its lintian heading)."""
    text = (REPO / "docs" / "release.md").read_text(encoding="utf-8")
    section = text.split("\n### lintian\n", 1)[1].split("\n#", 1)[0] if "\n### lintian\n" in text else ""
    return re.findall(r"^- `([a-z0-9-]+)`", section, re.M)


def test_lintian_reports_nothing_that_the_docs_do_not_explain() -> None:
    result = subprocess.run(["lintian", "--no-tag-display-limit", *[deb(p) for p in PACKAGES]],
                            capture_output=True, text=True, timeout=300)
    tags = re.findall(r"^[EW]: \S+: ([a-z0-9-]+)", result.stdout, re.M)
    assert sorted(set(tags) - set(explained_tags())) == [], result.stdout
