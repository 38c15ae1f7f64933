"""The README's example, run from the source tree and from a package installed with pip."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PYTHON_DIR, REPO, library_path


def readme_example() -> str:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def run_example(python: str, cwd: Path, extra_env: dict) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("OXAUSB_SIM_CARD", "PYTHONPATH")}
    env.update(extra_env, OXAUSB_LIBRARY=str(library_path()))
    return subprocess.run([python, "-c", readme_example()], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def check_output(process: subprocess.CompletedProcess) -> None:
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines() == [
        "16 1.0235",
        "2560 scans at 10240 Hz, ch0 from -1.001 V to +1.001 V",
    ]


def test_the_readme_example_runs_on_the_paced_simulated_card(tmp_path: Path) -> None:
    check_output(run_example(sys.executable, tmp_path, {"PYTHONPATH": str(PYTHON_DIR)}))


def test_pip_installs_the_package_offline_and_the_example_runs(tmp_path: Path) -> None:
    venv = tmp_path / "venv"
    try:
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                       check=True, capture_output=True, text=True, timeout=300)
    except subprocess.CalledProcessError as error:
        pytest.fail(f"python3 -m venv failed (is python3-venv installed?):\n{error.stderr}")
    python = str(venv / "bin" / "python")
    install = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--no-cache-dir", str(PYTHON_DIR)],
        capture_output=True, text=True, timeout=300,
        env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"},
    )
    assert install.returncode == 0, install.stdout + install.stderr
    where = subprocess.run([python, "-c", "import oxausb; print(oxausb.__file__)"], cwd=tmp_path,
                           capture_output=True, text=True, check=True).stdout
    assert Path(where.strip()).is_relative_to(venv)
    check_output(run_example(python, tmp_path, {}))
