"""The package's surface: type hints that resolve, docstrings, `python -m oxausb`."""

from __future__ import annotations

import inspect
import os
import subprocess
import sys
import typing

import pytest

import oxausb
from conftest import PYTHON_DIR, REPO, library_path, need_file


DUNDERS = ("__init__", "__enter__", "__exit__", "__next__", "__iter__")


def _public_callables() -> list:
    found = []
    for name in oxausb.__all__:
        value = getattr(oxausb, name)
        if inspect.isclass(value):
            found.append(value)
            found += [member for attribute, member in vars(value).items()
                      if (not attribute.startswith("_") or attribute in DUNDERS)
                      and inspect.isfunction(member)]
            found += [member.fget for attribute, member in vars(value).items()
                      if not attribute.startswith("_") and isinstance(member, property)]
        elif inspect.isfunction(value):
            found.append(value)
    return found


@pytest.mark.parametrize("target", _public_callables(), ids=lambda t: t.__qualname__)
def test_type_hints_resolve_and_docstrings_are_there(target) -> None:
    typing.get_type_hints(target)  # raises on a name that does not resolve
    if target.__name__ not in DUNDERS and not (
            inspect.isclass(target) and issubclass(target, BaseException)):
        assert inspect.getdoc(target), f"{target.__qualname__} has no docstring"


def test_python_m_oxausb_prints_what_oxausb_info_prints() -> None:
    tool = need_file(REPO / "build" / "default" / "tools" / "oxausb", "build the default preset")
    for card in ("pacing=none", "model=16", "model=9,calibration=2.5"):
        env = {**os.environ, "OXAUSB_SIM_CARD": card, "OXAUSB_LIBRARY": str(library_path()),
               "PYTHONPATH": str(PYTHON_DIR)}
        ours = subprocess.run([sys.executable, "-m", "oxausb"], env=env, capture_output=True,
                              text=True, timeout=60)
        theirs = subprocess.run([str(tool), "info"], env=env, capture_output=True, text=True,
                                timeout=60)
        assert (ours.returncode, ours.stdout) == (theirs.returncode, theirs.stdout), card
    absent = {**env, "OXAUSB_SIM_CARD": "card=absent"}
    ours = subprocess.run([sys.executable, "-m", "oxausb"], env=absent, capture_output=True,
                          text=True, timeout=60)
    theirs = subprocess.run([str(tool), "info"], env=absent, capture_output=True, text=True,
                            timeout=60)
    assert (ours.returncode, ours.stderr) == (theirs.returncode, theirs.stderr)
