"""The address of a numpy array's data, cheaply (`array.ctypes.data` costs a microsecond),
and a cheap look at whether an array is still as it was."""

from __future__ import annotations

import ctypes
import sys
import weakref
from typing import Any, Tuple

import numpy as np


class _ArrayHead(ctypes.Structure):
    # The start of numpy's PyArrayObject: the object header, then the array's fields up to
    # the weak reference list.
    _fields_ = [("refcount", ctypes.c_ssize_t), ("type", ctypes.c_void_p),
                ("data", ctypes.c_void_p), ("nd", ctypes.c_int),
                ("dimensions", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("base", ctypes.c_void_p), ("descr", ctypes.c_void_p),
                ("flags", ctypes.c_int), ("weakreflist", ctypes.c_void_p)]


_DATA = _ArrayHead.data.offset
_FLAGS_END = _ArrayHead.flags.offset + ctypes.sizeof(ctypes.c_int)
_HEAD_SIZE = ctypes.sizeof(_ArrayHead)
_LONE = bytes(ctypes.c_ssize_t(1))  # the refcount of an array that one tuple alone holds


def _head_works() -> bool:
    probe = np.empty(3, dtype=np.uint16)
    return _ArrayHead.from_address(id(probe)).data == probe.ctypes.data


def _fields_work() -> bool:
    """Whether every field of `_ArrayHead` is where numpy keeps it, and changes with it."""
    probe = np.empty(3, dtype=np.uint16)
    head = _ArrayHead.from_address(id(probe))
    if not (_head_works() and head.refcount == sys.getrefcount(probe) - 1 and head.nd == 1
            and head.descr == id(probe.dtype) and not head.base and not head.weakreflist
            and ctypes.c_ssize_t.from_address(head.dimensions).value == 3):
        return False
    flags = head.flags
    probe.flags.writeable = False
    if head.flags == flags:
        return False
    probe.flags.writeable = True
    reference = weakref.ref(probe)
    if not head.weakreflist:
        return False
    del reference
    return not head.weakreflist and head.flags == flags


_HEAD_WORKS = _head_works()
_FIELDS_WORK = _HEAD_WORKS and _fields_work()


def array_head(array: np.ndarray) -> Any:
    """An object whose `data` is the array's data address as it is now, or None where
    numpy's layout is not the one expected (then ask `array.ctypes.data`)."""
    return _ArrayHead.from_address(id(array)) if _HEAD_WORKS else None


def address_of(array: np.ndarray) -> int:
    """The address of the first element of a numpy array (one numpy itself made)."""
    if _HEAD_WORKS:
        return _ArrayHead.from_address(id(array)).data or 0
    return int(array.ctypes.data)


class _Fields:
    """Where numpy's layout is not the one expected: the fields checked, asked by name."""

    def __init__(self, array: np.ndarray) -> None:
        self.array = array

    @property
    def raw(self) -> Tuple[Any, ...]:
        array = self.array
        return (int(array.ctypes.data), array.flags.writeable, array.flags.c_contiguous,
                array.shape, array.dtype, id(array.base))


def array_state(array: np.ndarray) -> Tuple[Any, Any]:
    """A view of what makes `array` the array it is now, and that state: while
    `view.raw == state`, the array has the same data address, number of dimensions,
    dtype, base and flags (write flag included). Its length, which a resize without the
    reference check can change in place, is not part of it. The view reads the array's
    memory and holds no reference: use it only while the array is alive."""
    if _FIELDS_WORK:
        view: Any = (ctypes.c_char * (_FLAGS_END - _DATA)).from_address(id(array) + _DATA)
    else:
        view = _Fields(array)
    return view, view.raw


def lone_state(array: np.ndarray) -> Tuple[Any, Any]:
    """Like `array_state`, with the reference count and the weak references in it: while
    `view.raw == state`, the array is also held by exactly one reference (the tuple that
    holds it) and by no weak reference. None where numpy's layout is not the one expected."""
    if not _FIELDS_WORK:
        return None, None
    view = (ctypes.c_char * _HEAD_SIZE).from_address(id(array))
    return view, _LONE + view.raw[len(_LONE):]
