"""Codes to volts by the tool's convention: offset binary, +-full_scale / gain."""

from __future__ import annotations

import math

import numpy as np
import pytest

import oxausb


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
