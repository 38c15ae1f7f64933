"""Recordings written block by block and read back."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

import numpy as np
import pytest

import oxausb
from conftest import counter_samples

h5py = pytest.importorskip("h5py")
from oxausb import hdf5  # noqa: E402


def test_a_streamed_recording_reads_back(card: oxausb.Card, tmp_path) -> None:
    path = tmp_path / "run.h5"
    rate = card.configure(rate=20480, channels=3, first_channel=14, gain=10)
    with card.session() as session, hdf5.Recording(path, session, chunk=1000) as recording:
        for block in session.stream(4000, max_blocks=6):
            recording.append(block)
    with h5py.File(path, "r") as file:
        samples = file["samples"]
        np.testing.assert_array_equal(samples[()], counter_samples(0, 24000, 14, 3))
        assert samples.dtype == np.uint16 and samples.maxshape == (None,)
        assert samples.chunks == (1000,)
        attributes = dict(samples.attrs)
    started = datetime.fromisoformat(attributes["start_time_utc"].replace("Z", "+00:00"))
    assert started.tzinfo == timezone.utc
    assert abs(datetime.now(timezone.utc) - started) < timedelta(minutes=5)
    assert attributes["rate_hz"] == rate == 20480
    assert attributes["channel_count"] == 3 and attributes["first_channel"] == 14
    assert list(attributes["channels"]) == [14, 15, 0]  # the scan wraps on a 16-channel card
    assert attributes["gain"] == 10 and attributes["calibration"] == 1.0235
    assert attributes["library"] == card.library.path and bool(attributes["simulated"])
    assert attributes["samples"] == 24000 and attributes["overflows"] == 0


def test_a_recording_ended_by_an_exception_keeps_what_arrived(card: oxausb.Card, tmp_path) -> None:
    path = tmp_path / "cut.h5"
    card.configure(rate=20480)
    with pytest.raises(RuntimeError):
        with card.session() as session, hdf5.Recording(path, session) as recording:
            for block in session.blocks(100, max_blocks=3):
                recording.append(block)
            raise RuntimeError("stopped by the application")
    with h5py.File(path, "r") as file:
        np.testing.assert_array_equal(file["samples"][()], counter_samples(0, 300))
        assert file["samples"].attrs["samples"] == 300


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
