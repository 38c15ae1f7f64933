"""Codes to volts, by the command-line tool's convention."""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import ArrayLike

from ._card_rules import DEFAULT_FULL_SCALE_VOLTS, ZERO_CODE


def volts_per_code(gain: float, full_scale: float = DEFAULT_FULL_SCALE_VOLTS) -> float:
    """The volts of one code step: full_scale / (32768 * gain), as the tool's metadata."""
    return float(full_scale) / (ZERO_CODE * float(gain))


def to_volts(codes: ArrayLike, gain: float,
             full_scale: float = DEFAULT_FULL_SCALE_VOLTS) -> np.ndarray:
    """Volts at the input: (code - 32768) * full_scale / (32768 * gain), same shape.

    `gain` is the gain the card applies: `configuration.applied_gain`, which differs from
    the gain asked for where the library codes two gains alike (4 and 5, 8 and 10, 16 and
    20). `full_scale` is the card's input range at gain 1 (+-10 V is what the tool assumes);
    pass the range of your card when it differs. The calibration value is not applied.
    """
    for name, value in (("gain", gain), ("full_scale", full_scale)):
        if isinstance(value, bool) or not isinstance(value, (int, float, np.number)):
            raise TypeError(f"{name} must be a number, not {type(value).__name__}")
        if not (math.isfinite(value) and value > 0):
            raise ValueError(f"{name} must be a finite number greater than 0, not {value}")
    array = np.asarray(codes)
    if array.dtype.kind not in "ui":
        raise TypeError(f"codes must be integers (the card's 16-bit codes), not {array.dtype}")
    if array.size and (array.min() < 0 or array.max() > 0xFFFF):
        raise ValueError("codes must be from 0 to 65535")
    return (array.astype(np.float64) - ZERO_CODE) * volts_per_code(gain, full_scale)
