"""Fixtures: the Linux library over the simulated card, in this process and in children.

The simulated card reads OXAUSB_SIM_CARD once per process. This process uses an unpaced
card with the counter waveform; every other configuration runs in a child process.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List

import numpy as np
import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
REPO = PYTHON_DIR.parent
IN_PROCESS_CARD = "pacing=none,waveform=counter"

os.environ["OXAUSB_SIM_CARD"] = IN_PROCESS_CARD
sys.path.insert(0, str(PYTHON_DIR))

import oxausb  # noqa: E402


def counter_samples(
    start: int, count: int, first_channel: int = 0, channels: int = 1, card_channels: int = 16
) -> "np.ndarray":
    """Samples start .. start+count-1 of a run of the simulated card's counter waveform."""
    k = np.arange(start, start + count, dtype=np.int64)
    channel = (first_channel + k % max(channels, 1)) % card_channels
    return (((channel & 0x1F) << 11) | (k & 0x7FF)).astype(np.uint16)


def in_ci() -> bool:
    return os.environ.get("CI", "").lower() in ("1", "true", "yes")


def need_file(path: Path, how: str) -> Path:
    """The built file; in CI its absence fails the test instead of skipping it."""
    if path.is_file():
        return path
    message = f"{path} is missing: {how}"
    if in_ci():
        pytest.fail(message)
    pytest.skip(message)


def library_path() -> Path:
    given = os.environ.get("OXAUSB_LIBRARY")
    path = Path(given) if given else REPO / "build" / "default" / "liboxausb.so.1"
    return need_file(path, "build the default preset (cmake --build --preset default)")


@pytest.fixture(scope="session")
def library() -> oxausb.Library:
    return oxausb.load(str(library_path()))


@pytest.fixture
def card(library: oxausb.Library) -> Iterator[oxausb.Card]:
    card = oxausb.Card(library)
    yield card
    assert library.owner.session is None, "a test left a session running"


class Calls:
    """Records the library functions the package calls; `replace` substitutes one."""

    def __init__(self, library: oxausb.Library, monkeypatch: pytest.MonkeyPatch):
        self.names: List[str] = []
        self._functions = library.functions
        self._monkeypatch = monkeypatch
        for name, function in list(library.functions.items()):
            monkeypatch.setitem(library.functions, name, self._recording(name, function))

    def _recording(self, name: str, function: Callable[..., Any]) -> Callable[..., Any]:
        def call(*args: Any) -> Any:
            self.names.append(name)
            return function(*args)

        return call

    def replace(self, name: str, function: Callable[..., Any]) -> None:
        self._monkeypatch.setitem(self._functions, name, self._recording(name, function))

    def count(self, name: str) -> int:
        return self.names.count(name)


@pytest.fixture
def calls(library: oxausb.Library, monkeypatch: pytest.MonkeyPatch) -> Calls:
    return Calls(library, monkeypatch)


CHILD_PROLOGUE = textwrap.dedent(
    """
    import json, sys, threading, time, warnings
    import numpy as np
    import oxausb
    library = oxausb.load()
    def emit(**values):
        print("RESULT " + json.dumps(values), flush=True)
    events = []  # (function, "begin" or "end", thread name) of the recorded library calls
    def record(*names):
        for name in names:
            def call(*args, _name=name, _real=library.functions[name]):
                thread = threading.current_thread().name
                events.append((_name, "begin", thread))
                print("CALL", _name, flush=True)
                try:
                    return _real(*args)
                finally:
                    events.append((_name, "end", thread))
            library.functions[name] = call
    """
)


def child_command(script: str, sim_card: str) -> Dict[str, Any]:
    """What runs `script` in a new interpreter over a card set up by `sim_card`.

    The script sees `oxausb` imported, `library` loaded, `emit(**values)` (the values come
    back as a dict), and `record(*names)`, which logs calls of those library functions in
    `events` and prints "CALL name" as each begins.
    """
    env = dict(os.environ)
    env["OXAUSB_SIM_CARD"] = sim_card
    env["OXAUSB_LIBRARY"] = str(library_path())
    env["PYTHONPATH"] = str(PYTHON_DIR)
    return {"args": [sys.executable, "-c", CHILD_PROLOGUE + textwrap.dedent(script)],
            "env": env, "stdin": subprocess.DEVNULL, "text": True}


def child_results(stdout: str, stderr: str) -> Dict[str, Any]:
    results: Dict[str, Any] = {}
    for line in stdout.splitlines():
        if line.startswith("RESULT "):
            results.update(json.loads(line[len("RESULT ") :]))
    results["calls"] = [line.split()[1] for line in stdout.splitlines() if line.startswith("CALL ")]
    results["stderr"] = stderr
    return results


def run_child(script: str, sim_card: str, timeout: float = 60,
              returncode: int = 0) -> Dict[str, Any]:
    """Runs `script` (see `child_command`) and returns what it emitted."""
    process = subprocess.run(**child_command(script, sim_card), capture_output=True,
                             timeout=timeout)
    assert process.returncode == returncode, (
        f"child ended with {process.returncode}:\n{process.stderr}")
    return child_results(process.stdout, process.stderr)


@pytest.fixture
def child() -> Callable[..., Dict[str, Any]]:
    return run_child
