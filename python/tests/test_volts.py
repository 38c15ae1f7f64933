"""Codes to volts by the tool's convention: offset binary, +-full_scale / gain."""

from __future__ import annotations

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import oxausb
from conftest import REPO, counter_samples, need_file


@pytest.mark.parametrize(
    "code, gain, full_scale, volts",
    [
        (32768, 1, 10.0, 0.0),
        (0, 1, 10.0, -10.0),
        (65535, 1, 10.0, 10.0 - 10.0 / 32768),
        (32771, 1, 10.0, 0.00091552734375),  # a value of the tool's CSV example
        (0, 1000, 10.0, -0.01),
        (49152, 2, 10.0, 2.5),
        (0, 1, 5.0, -5.0),  # a card with a +-5 V input range
        (16384, 4, 2.5, -0.3125),
    ],
)
def test_to_volts(code: int, gain: float, full_scale: float, volts: float) -> None:
    result = oxausb.to_volts(np.array([code], dtype=np.uint16), gain, full_scale=full_scale)
    assert result.dtype == np.float64
    assert result[0] == pytest.approx(volts, abs=1e-15)


def test_to_volts_keeps_the_shape_and_takes_lists() -> None:
    codes = np.array([[0, 32768], [65535, 32768]], dtype=np.uint16)
    assert oxausb.to_volts(codes, 1).shape == (2, 2)
    np.testing.assert_array_equal(oxausb.to_volts([32768, 0], 1), [0.0, -10.0])


@pytest.mark.parametrize(
    "codes, gain, full_scale, error",
    [
        ([1], 0, 10.0, ValueError),
        ([1], -1, 10.0, ValueError),
        ([1], math.nan, 10.0, ValueError),
        ([1], 1, math.inf, ValueError),
        ([1], 1, 0.0, ValueError),
        ([1], True, 10.0, TypeError),
        ([1], "1", 10.0, TypeError),
        ([1.5], 1, 10.0, TypeError),
        ([-1], 1, 10.0, ValueError),
        ([65536], 1, 10.0, ValueError),
    ],
)
def test_to_volts_refuses(codes, gain, full_scale, error: type) -> None:
    with pytest.raises(error):
        oxausb.to_volts(codes, gain, full_scale=full_scale)


TOOL_CASES = [
    # model, gain, channels, rate: the gain the library codes alike with another, both ways
    (27, 4, 2, 10240), (27, 8, 3, 10240), (27, 16, 1, 20480),
    (7, 5, 2, 10240), (7, 10, 1, 10240), (7, 20, 2, 10240),
    (27, 2, 20, 204800),  # a scan past the last channel and a rate above the highest
    (27, 1, 1, 10000),  # a rate that does not divide the clock
]


@pytest.mark.parametrize("model, gain, channels, rate", TOOL_CASES)
def test_volts_and_notes_are_the_tools(child, tmp_path, model, gain, channels, rate) -> None:
    tool = need_file(REPO / "build" / "default" / "tools" / "oxausb", "build the default preset")
    card_env = f"pacing=none,waveform=sine,model={model}"
    out = tmp_path / "tool.npy"
    process = subprocess.run(
        [str(tool), "acquire", "--rate", str(rate), "--channels", str(channels), "--gain",
         str(gain), "--samples", "600", "-o", str(out)],
        env={**os.environ, "OXAUSB_SIM_CARD": card_env}, capture_output=True, text=True,
        timeout=60, stdin=subprocess.DEVNULL)
    assert process.returncode == 0, process.stderr
    tool_notes = [line[len("oxausb: note: "):] for line in process.stderr.splitlines()
                  if line.startswith("oxausb: note: ")]
    result = child(
        f"""
        card = oxausb.Card()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            card.configure(rate={rate}, channels={channels}, gain={gain})
        with card.session() as s:
            volts = s.read_volts(600)
        emit(volts=volts.tolist(), notes=[str(w.message) for w in caught],
             kinds=[type(w.message).__name__ for w in caught],
             applied=s.configuration.applied_gain)
        """,
        card_env,
    )
    tool_volts = np.load(out)
    assert tool_volts.shape == (600, channels)
    np.testing.assert_allclose(np.array(result["volts"]), tool_volts, rtol=0, atol=1e-12)
    assert result["notes"] == tool_notes
    assert set(result["kinds"]) <= {"SetupWarning"}
    assert issubclass(oxausb.SetupWarning, UserWarning)


def test_the_gain_table_is_generated_from_the_tools_header() -> None:
    check = subprocess.run([sys.executable, str(REPO / "scripts" / "gen-python-card-rules.py"),
                            "--check"], capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr


def test_read_volts_gives_scans_by_channels_at_the_applied_gain(card: oxausb.Card) -> None:
    with pytest.warns(oxausb.SetupWarning, match="code of gain 20"):
        card.configure(rate=20480, channels=4, first_channel=2, gain=16)
    assert card.configuration.applied_gain == 20.0
    with card.session() as session:
        assert session.channels == (2, 3, 4, 5)
        volts = session.read_volts(100)
        codes = session.read_scans(100)
        with pytest.raises(ValueError, match="1 to 8191"):
            session.read_volts(8192)  # 32768 samples: more than one block
    assert volts.shape == (100, 4) and volts.dtype == np.float64
    np.testing.assert_array_equal(
        volts, (counter_samples(0, 400, 2, 4).reshape(100, 4).astype(float) - 32768)
        * 10.0 / (32768 * 20))
    np.testing.assert_array_equal(codes, counter_samples(400, 400, 2, 4).reshape(100, 4))
