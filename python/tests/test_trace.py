"""oxausb.trace: a session recorded by the library (OXAUSB_TRACE) read back, and replayed."""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Dict

import numpy as np
import pytest

import oxausb.trace
from conftest import PYTHON_DIR, library_path

SESSION = """
import json, warnings
import numpy as np
import oxausb
oxausb.load()
card = oxausb.Card()
card.configure(rate=20480, channels=2, gain=1)
once = card.read_once(128)
blocks = []
with card.session() as s:
    for _ in range(5):
        blocks.append(s.read(512))
print("RESULT " + json.dumps({"once": once.tolist(), "blocks": [b.tolist() for b in blocks]}))
"""


def run(sim_card: str, trace: str = "") -> Dict[str, Any]:
    env = dict(os.environ)
    env.pop("OXAUSB_TRACE", None)
    env["OXAUSB_SIM_CARD"] = sim_card
    env["OXAUSB_LIBRARY"] = str(library_path())
    env["PYTHONPATH"] = str(PYTHON_DIR)
    if trace:
        env["OXAUSB_TRACE"] = trace
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SESSION)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    assert process.returncode == 0, process.stderr
    line = next(l for l in process.stdout.splitlines() if l.startswith("RESULT "))
    result = json.loads(line[len("RESULT ") :])
    result["stderr"] = process.stderr
    return result


@pytest.fixture(scope="module")
def recorded(tmp_path_factory: pytest.TempPathFactory) -> Dict[str, Any]:
    path = tmp_path_factory.mktemp("trace") / "session.trace"
    result = run("pacing=none,waveform=counter", str(path))
    result["path"] = path
    return result


def test_the_blocks_read_back_are_the_samples_the_session_got(recorded: Dict[str, Any]) -> None:
    trace = oxausb.trace.read(recorded["path"])
    assert trace.header.variant == "simulated card (Linux)"
    assert trace.header.pointer_bits in (32, 64)
    assert trace.header.library_version == oxausb.__version__
    blocks = list(trace.blocks())
    expected = [recorded["once"]] + recorded["blocks"]
    assert [b.dtype for b in blocks] == [np.dtype(np.uint16)] * len(expected)
    assert [b.tolist() for b in blocks] == expected
    assert trace.samples().size == sum(len(b) for b in expected)
    records = list(trace)
    assert [r.index for r in records] == list(range(len(records)))
    frames = [r.data_in[:1] for r in records if r.call == "WriteFile" and r.target == "PIPE01"]
    # The set-up, then a start and a stop for the single block and for the session.
    assert frames.count(b"3") == 2 and frames.count(b"4") == 2
    assert frames.index(b"2") < frames.index(b"3")
    assert [r.status for r in records if r.status] == ["J"]
    assert len({r.thread_number for r in records}) >= 2  # the application's and the monitor


def test_a_replay_of_the_trace_gives_the_same_session(recorded: Dict[str, Any]) -> None:
    replayed = run(f"replay={recorded['path']}")
    assert replayed["once"] == recorded["once"]
    assert replayed["blocks"] == recorded["blocks"]
    assert "diverged" not in replayed["stderr"]


def test_a_damaged_trace_gives_the_records_before_the_damage(
    recorded: Dict[str, Any], tmp_path: Path
) -> None:
    whole = list(oxausb.trace.read(recorded["path"]))
    data = recorded["path"].read_bytes()
    rng = random.Random(5)
    for cut in [whole[0].offset + 3, whole[len(whole) // 2].offset + 40, len(data) - 1]:
        damaged = tmp_path / "cut.trace"
        damaged.write_bytes(data[:cut])
        good = []
        with pytest.raises(oxausb.trace.TraceDamaged) as raised:
            for record in oxausb.trace.read(damaged):
                good.append(record)
        holder = max(i for i, r in enumerate(whole) if r.offset <= cut)
        assert raised.value.offset == whole[holder].offset
        assert good == whole[:holder]
    for _ in range(20):
        flipped = bytearray(data)
        at = rng.randrange(whole[0].offset, len(data))
        flipped[at] ^= 1 + rng.randrange(255)
        damaged = tmp_path / "flipped.trace"
        damaged.write_bytes(bytes(flipped))
        holder = max(i for i, r in enumerate(whole) if r.offset <= at)
        with pytest.raises(oxausb.trace.TraceDamaged) as raised:
            list(oxausb.trace.read(damaged))
        assert raised.value.offset == whole[holder].offset
    (tmp_path / "junk.trace").write_bytes(b"not a trace at all, no")
    with pytest.raises(oxausb.trace.TraceDamaged) as raised:
        oxausb.trace.read(tmp_path / "junk.trace")
    assert raised.value.offset == 0
