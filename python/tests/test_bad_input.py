"""Counts and output arrays that cannot work get a clear exception before the library call."""

from __future__ import annotations

from typing import Callable, Iterator

import numpy as np
import pytest

import oxausb


@pytest.fixture(params=["read_once", "session.read"])
def read(request: pytest.FixtureRequest, card: oxausb.Card) -> Iterator[Callable[..., np.ndarray]]:
    card.configure(rate=10240)
    if request.param == "read_once":
        yield card.read_once
    else:
        with card.session() as session:
            yield session.read


@pytest.mark.parametrize("count", [0, -1, 32768, 70000, 2**16, 2**64])
def test_count_out_of_range(read, calls, count: int) -> None:
    with pytest.raises(ValueError, match="1 to 32767"):
        read(count)
    assert calls.count("GetData") + calls.count("GetDataOnce") == 0


@pytest.mark.parametrize("count", [1.0, "4", True, None])
def test_count_not_an_integer(read, calls, count: object) -> None:
    with pytest.raises(TypeError, match="count"):
        read(count)
    assert calls.count("GetData") + calls.count("GetDataOnce") == 0


def _strided() -> np.ndarray:
    return np.zeros(20, dtype=np.uint16)[::2]


def _read_only() -> np.ndarray:
    out = np.zeros(10, dtype=np.uint16)
    out.flags.writeable = False
    return out


@pytest.mark.parametrize(
    "make_out, error, message",
    [
        (lambda: np.zeros(10, dtype=np.int16), TypeError, "dtype"),
        (lambda: np.zeros(10, dtype=np.uint32), TypeError, "dtype"),
        (lambda: np.zeros(10, dtype=np.float64), TypeError, "dtype"),
        (lambda: np.zeros(10, dtype=np.uint16).newbyteorder(), TypeError, "byte order"),
        (lambda: [0] * 10, TypeError, "numpy array"),
        (lambda: bytearray(20), TypeError, "numpy array"),
        (lambda: np.zeros(9, dtype=np.uint16), ValueError, "room for 9"),
        (lambda: np.zeros((2, 5), dtype=np.uint16), ValueError, "one-dimensional"),
        (lambda: np.zeros((), dtype=np.uint16), ValueError, "one-dimensional"),
        (_strided, ValueError, "C-contiguous"),
        (_read_only, ValueError, "read-only"),
    ],
)
def test_out_that_cannot_take_the_block(read, calls, make_out, error, message: str) -> None:
    out = make_out()
    before = np.array(out, copy=True)
    with pytest.raises(error, match=message):
        read(10, out=out)
    assert calls.count("GetData") + calls.count("GetDataOnce") == 0
    np.testing.assert_array_equal(np.asarray(out), before)
