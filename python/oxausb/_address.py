"""The address of a numpy array's data, cheaply (`array.ctypes.data` costs a microsecond)."""

from __future__ import annotations

import ctypes
from typing import Any

import numpy as np


class _ArrayHead(ctypes.Structure):
    # The start of numpy's PyArrayObject: the object header, then the data pointer.
    _fields_ = [("refcount", ctypes.c_ssize_t), ("type", ctypes.c_void_p),
                ("data", ctypes.c_void_p)]


def _head_works() -> bool:
    probe = np.empty(3, dtype=np.uint16)
    return _ArrayHead.from_address(id(probe)).data == probe.ctypes.data


_HEAD_WORKS = _head_works()


def array_head(array: np.ndarray) -> Any:
    """An object whose `data` is the array's data address as it is now, or None where
    numpy's layout is not the one expected (then ask `array.ctypes.data`)."""
    return _ArrayHead.from_address(id(array)) if _HEAD_WORKS else None


def address_of(array: np.ndarray) -> int:
    """The address of the first element of a numpy array (one numpy itself made)."""
    if _HEAD_WORKS:
        return _ArrayHead.from_address(id(array)).data or 0
    return int(array.ctypes.data)
