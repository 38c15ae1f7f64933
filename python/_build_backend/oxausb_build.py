"""A minimal build backend for the oxausb package (wheel, sdist, editable).

It reads pyproject.toml's [project] table and needs only the standard library, so that
`pip install ./python` works without network access. The version is the CMake project's
(../CMakeLists.txt), or PKG-INFO's when building from an sdist.

Without settings it builds the pure-Python wheel (py3-none-any), which uses the library
named by OXAUSB_LIBRARY or found on the system. A release bundles the library:

    pip wheel ./python --no-build-isolation --no-deps \
        -C bundle=<folder> -C platform=<win32 | win_amd64 | manylinux_2_17_x86_64 ...>

puts every file under <folder> into oxausb/_bundled/ and tags the wheel py3-none-<platform>.
"""

from __future__ import annotations

import base64
import hashlib
import io
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

try:
    import tomllib
except ImportError:  # Python before 3.11
    try:
        import tomli as tomllib  # type: ignore[no-redef]
    except ImportError as error:
        raise ImportError("building oxausb needs Python 3.11 or the tomli package") from error

ROOT = Path(__file__).resolve().parent.parent
_EPOCH = (1980, 1, 1, 0, 0, 0)  # fixed file times: the same sources give the same wheel


def _project() -> Dict[str, Any]:
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)


_CMAKE_VERSION = re.compile(r"project\(\s*OXAUSB\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)")
BUNDLE_FOLDER = "_bundled"


def project_version(root: Path = ROOT) -> str:
    """The one version of the project: CMakeLists.txt's, else the sdist's PKG-INFO."""
    cmake_lists = root.parent / "CMakeLists.txt"
    if cmake_lists.is_file():
        found = _CMAKE_VERSION.search(cmake_lists.read_text(encoding="utf-8"))
        if found:
            return found.group(1)
    pkg_info = root / "PKG-INFO"
    if pkg_info.is_file():
        for line in pkg_info.read_text(encoding="utf-8").splitlines():
            if line.startswith("Version: "):
                return line[len("Version: "):].strip()
    raise RuntimeError(f"no version: neither {cmake_lists} nor {pkg_info} names one")


def _names() -> Tuple[str, str, Dict[str, Any]]:
    data = _project()
    project = data["project"]
    version = project_version()
    project["version"] = version
    return project["name"], version, data


def _metadata(data: Dict[str, Any]) -> str:
    project = data["project"]
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    license_text = project.get("license", {}).get("text")
    if license_text:
        lines.append(f"License: {license_text}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        body = (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + body


def _package_files(data: Dict[str, Any]) -> List[Path]:
    files = []
    for package in data["tool"]["oxausb-build"]["packages"]:
        for path in sorted((ROOT / package).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
                if BUNDLE_FOLDER not in path.relative_to(ROOT).parts:
                    files.append(path)
    return files


def _version_module(version: str) -> bytes:
    return (
        '"""The version of this build (written by the build backend)."""\n\n'
        f'__version__ = "{version}"\n'
    ).encode()


def _bundle(config_settings: Optional[dict]) -> Tuple[Optional[Path], Optional[str]]:
    """The folder of libraries to bundle and the wheel's platform tag, from -C settings."""
    settings = config_settings or {}
    folder, platform = settings.get("bundle"), settings.get("platform")
    if (folder is None) != (platform is None):
        raise ValueError("bundle and platform go together: -C bundle=<folder> -C platform=<tag>")
    if folder is None:
        return None, None
    if not re.fullmatch(r"[a-z0-9_]+", platform):
        raise ValueError(f"not a platform tag: {platform!r}")
    path = Path(folder).resolve()
    if not path.is_dir():
        raise ValueError(f"bundle folder {path} does not exist")
    return path, platform


class _Wheel:
    def __init__(self, path: Path):
        self._zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)
        self._records: List[str] = []

    def add(self, name: str, content: bytes, executable: bool = False) -> None:
        info = zipfile.ZipInfo(name, date_time=_EPOCH)
        info.external_attr = (0o755 if executable else 0o644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, content)
        digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
        self._records.append(f"{name},sha256={digest.decode()},{len(content)}")

    def close(self, record_name: str) -> None:
        self._records.append(f"{record_name},,")
        info = zipfile.ZipInfo(record_name, date_time=_EPOCH)
        info.external_attr = 0o644 << 16
        self._zip.writestr(info, "\n".join(self._records) + "\n")
        self._zip.close()


def _dist_info(name: str, version: str) -> str:
    return f"{name}-{version}.dist-info"


def _write_wheel(wheel_directory: str, editable: bool, config_settings: Optional[dict]) -> str:
    name, version, data = _names()
    bundle, platform = _bundle(config_settings)
    tag = f"py3-none-{platform or 'any'}"
    filename = f"{name}-{version}-{tag}.whl"
    wheel = _Wheel(Path(wheel_directory) / filename)
    if editable:
        wheel.add(f"{name}.pth", (str(ROOT) + "\n").encode())
    else:
        for path in _package_files(data):
            relative = path.relative_to(ROOT).as_posix()
            if relative == f"{name}/_version.py":
                wheel.add(relative, _version_module(version))
            else:
                wheel.add(relative, path.read_bytes())
        if bundle is not None:
            for path in sorted(p for p in bundle.rglob("*") if p.is_file()):
                relative = path.relative_to(bundle).as_posix()
                wheel.add(f"{name}/{BUNDLE_FOLDER}/{relative}", path.read_bytes(), executable=True)
    info = _dist_info(name, version)
    wheel.add(f"{info}/METADATA", _metadata(data).encode("utf-8"))
    purelib = "true" if platform is None else "false"
    wheel.add(
        f"{info}/WHEEL",
        f"Wheel-Version: 1.0\nGenerator: oxausb_build\nRoot-Is-Purelib: {purelib}\n"
        f"Tag: {tag}\n".encode(),
    )
    wheel.close(f"{info}/RECORD")
    return filename


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(
    metadata_directory: str, config_settings: Optional[dict] = None
) -> str:
    name, version, data = _names()
    info = Path(metadata_directory) / _dist_info(name, version)
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata(data), encoding="utf-8")
    return info.name


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[dict] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    return _write_wheel(wheel_directory, editable=False, config_settings=config_settings)


def build_editable(
    wheel_directory: str,
    config_settings: Optional[dict] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    return _write_wheel(wheel_directory, editable=True, config_settings=None)


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    name, version, data = _names()
    base = f"{name}-{version}"
    filename = f"{base}.tar.gz"
    sources = [ROOT / "pyproject.toml", ROOT / "README.md", Path(__file__)]
    sources += _package_files(data)
    sources += sorted(p for p in (ROOT / "tests").rglob("*.py") if "__pycache__" not in p.parts)
    with tarfile.open(Path(sdist_directory) / filename, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in sources:
            content = path.read_bytes()
            if path.relative_to(ROOT).as_posix() == f"{name}/_version.py":
                content = _version_module(version)
            info = tarfile.TarInfo(f"{base}/{path.relative_to(ROOT).as_posix()}")
            info.size = len(content)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(content))
        pkg_info = _metadata(data).encode("utf-8")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(pkg_info))
    return filename

