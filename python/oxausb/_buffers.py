"""Checks of sample counts and of the arrays the samples are read into."""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

MAX_BLOCK = 32767  # samples per block: the byte count must fit 16 bits
SAMPLE_DTYPE = np.dtype("=u2")


def check_count(count: object) -> int:
    if isinstance(count, bool) or not isinstance(count, (int, np.integer)):
        raise TypeError(f"count must be an integer, not {type(count).__name__}")
    if not 1 <= count <= MAX_BLOCK:
        raise ValueError(f"count must be from 1 to {MAX_BLOCK} samples, not {int(count)}")
    return int(count)


def check_out(out: object, count: int) -> np.ndarray:
    """`out` when it can take `count` samples in place; a clear exception otherwise."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    if out.dtype != SAMPLE_DTYPE:
        raise TypeError(f"out must have dtype uint16 in native byte order, not {out.dtype}")
    if out.ndim != 1:
        raise ValueError(f"out must be one-dimensional, not of shape {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous (its strides skip memory)")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    if out.shape[0] < count:
        raise ValueError(f"out has room for {out.shape[0]} samples, not {count}")
    return out


def block_buffer(count: object, out: Optional[np.ndarray]) -> Tuple[np.ndarray, int]:
    """The array to read `count` samples into (exactly `count` long) and its address."""
    count = check_count(count)
    if out is None:
        buffer = np.empty(count, dtype=SAMPLE_DTYPE)
    else:
        buffer = check_out(out, count)
        if buffer.shape[0] != count:
            buffer = buffer[:count]
    return buffer, buffer.ctypes.data
