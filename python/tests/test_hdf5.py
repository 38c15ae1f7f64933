"""Recordings written block by block and read back, in the tool's metadata vocabulary."""

from __future__ import annotations

import json
import os
import subprocess
from datetime import datetime, timedelta, timezone

import numpy as np
import pytest

import oxausb
from conftest import REPO, counter_samples, library_path, need_file

h5py = pytest.importorskip("h5py")
from oxausb import hdf5  # noqa: E402


def test_a_streamed_recording_reads_back_as_scans(card: oxausb.Card, tmp_path) -> None:
    path = tmp_path / "run.h5"
    with pytest.warns(oxausb.SetupWarning, match="wraps to channel 0"):
        rate = card.configure(rate=20480, channels=3, first_channel=14, gain=10)
    with card.session() as session, hdf5.Recording(path, session, chunk=999) as recording:
        for block in session.stream(4000, max_blocks=6):  # blocks that cut scans in two
            recording.append(block)
    with h5py.File(path, "r") as file:
        samples = file["samples"]
        expected = counter_samples(0, 24000, 14, 3).reshape(8000, 3)
        np.testing.assert_array_equal(samples[()], expected)
        assert samples.dtype == np.uint16 and samples.maxshape == (None, 3)
        assert samples.chunks == (333, 3)
        attributes = dict(samples.attrs)
    started = datetime.fromisoformat(attributes["start_time"].replace("Z", "+00:00"))
    assert started.tzinfo == timezone.utc
    assert abs(datetime.now(timezone.utc) - started) < timedelta(minutes=5)
    assert attributes["rate_hz"] == rate == 20480
    assert attributes["channel_rate_hz"] == pytest.approx(20480 / 3)
    assert attributes["channel_count"] == 3 and attributes["first_channel"] == 14
    assert list(attributes["channels"]) == [14, 15, 0]  # the scan wraps on a 16-channel card
    assert attributes["gain"] == 10 and attributes["calibration"] == 1.0235
    assert attributes["volts_per_code"] == 10.0 / (32768 * 10)
    assert attributes["samples"] == 24000 and attributes["samples_per_channel"] == 8000
    assert attributes["overflows"] == 0 and not attributes["interrupted"]
    assert attributes["ended_by"] == "complete" and attributes["complete"]
    assert attributes["package_version"] == oxausb.__version__
    assert json.loads(attributes["library"])["file"] == card.library.path
    assert json.loads(attributes["set_up"]) == {
        "first_word": 399, "second_word": 3, "channel": 14, "gain": 10}


def test_the_gain_recorded_is_the_gain_the_card_applies(card: oxausb.Card, tmp_path) -> None:
    with pytest.warns(oxausb.SetupWarning, match="has the code of gain 5"):
        card.configure(rate=20480, gain=4)
    with card.session() as session, hdf5.Recording(tmp_path / "g.h5", session) as recording:
        recording.append(session.read(100))
    with h5py.File(tmp_path / "g.h5", "r") as file:
        attributes = file["samples"].attrs
        assert attributes["gain"] == 5.0 and json.loads(attributes["set_up"])["gain"] == 4
        assert attributes["volts_per_code"] == 10.0 / (32768 * 5)


def test_the_attribute_names_are_the_tools(card: oxausb.Card, tmp_path) -> None:
    tool = need_file(REPO / "build" / "default" / "tools" / "oxausb", "build the default preset")
    meta = tmp_path / "run.json"
    env = {**os.environ, "OXAUSB_SIM_CARD": "pacing=none"}
    env.setdefault("LD_LIBRARY_PATH", str(library_path().parent))
    subprocess.run([str(tool), "acquire", "--samples", "100", "-q", "-o", str(tmp_path / "r.raw"),
                    "--meta", str(meta)], check=True, env=env, timeout=60)
    tool_names = set(json.loads(meta.read_text()))
    card.configure(rate=20480)
    with card.session() as session, hdf5.Recording(tmp_path / "n.h5", session) as recording:
        recording.append(session.read(10))
    with h5py.File(tmp_path / "n.h5", "r") as file:
        names = set(file["samples"].attrs)
    # the tool's own (tool_version) and the package's own (package_version) aside
    assert names - {"package_version"} == tool_names - {"tool_version"}


def test_a_recording_ended_by_an_exception_keeps_what_arrived(card: oxausb.Card, tmp_path) -> None:
    path = tmp_path / "cut.h5"
    card.configure(rate=20480)
    with pytest.raises(RuntimeError):
        with card.session() as session, hdf5.Recording(path, session) as recording:
            for block in session.blocks(100, max_blocks=3):
                recording.append(block)
            raise RuntimeError("stopped by the application")
    with h5py.File(path, "r") as file:
        np.testing.assert_array_equal(file["samples"][:, 0], counter_samples(0, 300))
        assert file["samples"].attrs["samples"] == 300
        attributes = file["samples"].attrs
        assert (attributes["ended_by"], attributes["end_reason"]) == (
            "RuntimeError", "stopped by the application")
        assert attributes["stopped_by"] == "RuntimeError" and not attributes["interrupted"]


@pytest.mark.parametrize(
    "block", [np.zeros(4, dtype=np.int16), np.zeros((2, 2), dtype=np.uint16)]
)
def test_append_refuses_what_is_not_a_block(card: oxausb.Card, tmp_path, block) -> None:
    card.configure(rate=20480)
    with card.session() as session, hdf5.Recording(tmp_path / "x.h5", session) as recording:
        with pytest.raises(TypeError):
            recording.append(block)


def test_a_recording_needs_a_running_session(card: oxausb.Card, tmp_path) -> None:
    card.configure(rate=20480)
    with pytest.raises(ValueError, match="start the session"):
        hdf5.Recording(tmp_path / "y.h5", card.session())
    assert not (tmp_path / "y.h5").exists()
