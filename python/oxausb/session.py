"""The continuous session: StartAD, blocks with GetData, StopAD on every way out."""

from __future__ import annotations

import ctypes
import queue
import threading
import warnings
from datetime import datetime, timezone
from types import TracebackType
from typing import TYPE_CHECKING, Iterator, Optional, Type, Union

import numpy as np

from . import errors
from ._buffers import MAX_BLOCK, SAMPLE_DTYPE, block_buffer, check_count

if TYPE_CHECKING:
    from .card import Card, CardInfo, Configuration


def _overflow_warning(block_number: int) -> errors.OverflowWarning:
    return errors.OverflowWarning(
        f"GetData returned 102 for block {block_number}: the card's FIFO overflowed, "
        "samples were lost before this block"
    )


class Session:
    """A continuous acquisition. Use it as `with card.session() as s:`; one per process."""

    def __init__(self, card: "Card"):
        self.card = card
        self.library = card.library
        self.configuration: Optional["Configuration"] = card.configuration
        self.overflows = 0  # blocks that GetData reported with 102
        self.blocks_read = 0
        self.started_at: Optional[datetime] = None  # UTC
        self.info: Optional["CardInfo"] = None
        self.calibration: Optional[float] = None
        self.running = False
        self.ended = False
        self._functions = card.library.functions
        self._get_data = self._functions["GetData"]
        self._status = ctypes.c_ubyte(0)
        self._status_ref = ctypes.byref(self._status)
        self._stream: Optional[Stream] = None
        # GetData and StopAD are not safe against each other in the library, so the
        # package lets one call at a time through.
        self._call_lock = threading.Lock()

    def __repr__(self) -> str:
        state = "running" if self.running else ("ended" if self.ended else "not started")
        return f"<oxausb.Session {state}, {self.blocks_read} blocks, {self.overflows} overflows>"

    # ---- start and end ---------------------------------------------------------------------

    def start(self) -> "Session":
        if self.running or self.ended:
            raise errors.SessionError("a session starts once; make a new one with card.session()")
        guard = self.library.session_guard
        with guard.lock:
            if guard.running:
                raise errors.SessionError(
                    "a session is already running in this process (the library has one at a "
                    "time): end it before starting another"
                )
            guard.running = True
        try:
            code = self._start_library_session()
        except BaseException:
            guard.running = False
            raise
        if code == 6:
            # A session that this package did not start (another user of the library in
            # this process): it is not ours to stop.
            guard.running = False
            self.ended = True
            raise errors.result_error("StartAD", code)
        if code != 0:
            # 2, 3 and 5: the session exists all the same (3 may also mean it could not be
            # made; StopAD is then harmless), so it is ended before the error is raised.
            self._functions["StopAD"]()
            guard.running = False
            self.ended = True
            raise errors.result_error("StartAD", code, "the session could not start")
        self.running = True
        self.card._session = self
        return self

    def _start_library_session(self) -> int:
        # What a recording of the session states; the card cannot be asked once it runs.
        if not self.card._info_read:
            self.card.info()
        if self.card.last_calibration is None:
            _ = self.card.calibration
        self.info = self.card.last_info
        self.calibration = self.card.last_calibration
        self.configuration = self.card.configuration
        self.started_at = datetime.now(timezone.utc)
        return int(self._functions["StartAD"]())

    def close(self) -> None:
        """Stops the background reader, if any, and ends the session with StopAD."""
        if not self.running:
            return
        if self._stream is not None:
            self._stream.stop()
        with self._call_lock:  # a read in progress in another thread ends first
            if not self.running:
                return  # another thread has ended it meanwhile
            try:
                code = self._functions["StopAD"]()
            finally:
                self.running = False
                self.ended = True
                self.card._session = None
                self.library.session_guard.running = False
        if code != 0:
            raise errors.result_error("StopAD", code, "ending the session")

    def __enter__(self) -> "Session":
        return self.start()

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except errors.CardError:
            pass  # the exception that ends the block is the one to see

    # ---- reading -------------------------------------------------------------------------------

    def _check_readable(self) -> None:
        if not self.running:
            raise errors.SessionError(
                "the session has ended" if self.ended else "the session has not started"
            )
        if self._stream is not None and self._stream.reading:
            raise errors.SessionError("a background reader takes the blocks: read from it")

    def read(self, count: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """One block of `count` samples (GetData). `out`: a C-contiguous uint16 array to fill."""
        if not self.running or self._stream is not None:
            self._check_readable()
            self._stream = None
        target: object = None
        if (
            out is not None
            and type(count) is int
            and 0 < count <= MAX_BLOCK
            and type(out) is np.ndarray
            and out.dtype is SAMPLE_DTYPE
            and out.ndim == 1
            and out.shape[0] >= count
        ):
            # The common case of a loop over one buffer, checked cheaply: from_buffer refuses
            # a read-only or non-contiguous array, and the full checks then say why.
            try:
                target = (ctypes.c_ushort * count).from_buffer(out)
                buffer = out if out.shape[0] == count else out[:count]
            except TypeError:
                target = None
        if target is None:
            buffer, target = block_buffer(count, out)
        if not self._call_lock.acquire(blocking=False):
            raise errors.SessionError("another thread is reading from this session")
        try:
            if not self.running:
                raise errors.SessionError("the session has ended")
            self._get_data(target, count, self._status_ref)
            code = self._status.value
        finally:
            self._call_lock.release()
        self.blocks_read += 1
        if code == 0:
            return buffer
        if code == 102:
            self.overflows += 1
            warnings.warn(_overflow_warning(self.blocks_read), stacklevel=2)
            return buffer
        self.blocks_read -= 1
        raise errors.result_error("GetData", code)

    def blocks(self, count: int, max_blocks: Optional[int] = None) -> Iterator[np.ndarray]:
        """Blocks of `count` samples, each a new array; endless unless `max_blocks` is given."""
        check_count(count)
        if max_blocks is not None and max_blocks < 0:
            raise ValueError(f"max_blocks must not be negative, not {max_blocks}")
        self._check_readable()
        return self._blocks(count, max_blocks)

    def _blocks(self, count: int, max_blocks: Optional[int]) -> Iterator[np.ndarray]:
        taken = 0
        while max_blocks is None or taken < max_blocks:
            yield self.read(count)
            taken += 1

    def stream(
        self, count: int, max_blocks: Optional[int] = None, queue_blocks: int = 16
    ) -> "Stream":
        """A background reader: a thread reads blocks into a bounded queue while you work.

        Iterate over it for the blocks. Exceptions of the reader are raised in the consumer;
        leaving the `with` block of the session (or of the stream) stops the reader.
        """
        check_count(count)
        if max_blocks is not None and max_blocks < 0:
            raise ValueError(f"max_blocks must not be negative, not {max_blocks}")
        if queue_blocks < 1:
            raise ValueError(f"queue_blocks must be at least 1, not {queue_blocks}")
        self._check_readable()
        self._stream = Stream(self, count, max_blocks, queue_blocks)
        return self._stream


class _End:
    pass


class _Failure:
    def __init__(self, error: BaseException):
        self.error = error


_Item = Union["tuple[np.ndarray, int]", _End, _Failure]


class Stream:
    """Blocks read by a background thread, handed over through a bounded queue."""

    def __init__(self, session: Session, count: int, max_blocks: Optional[int], queue_blocks: int):
        self._session = session
        self._count = count
        self._max_blocks = max_blocks
        self._queue: "queue.Queue[_Item]" = queue.Queue(maxsize=queue_blocks)
        self._stop = threading.Event()
        self._finished = False
        self._thread = threading.Thread(target=self._run, name="oxausb-reader", daemon=True)
        self._thread.start()

    @property
    def reading(self) -> bool:
        """Whether the reader thread may still call GetData."""
        return self._thread.is_alive()

    def _put(self, item: _Item) -> None:
        if not self._stop.is_set():
            self._queue.put(item)  # stop() drains the queue, so this never blocks for good

    def _run(self) -> None:
        session = self._session
        get_data = session._get_data
        status = ctypes.c_ubyte(0)
        status_ref = ctypes.byref(status)
        count = self._count
        try:
            taken = 0
            limit = self._max_blocks
            while not self._stop.is_set() and (limit is None or taken < limit):
                buffer = np.empty(count, dtype=SAMPLE_DTYPE)
                get_data(buffer.ctypes.data, count, status_ref)
                code = status.value
                if code not in (0, 102):
                    raise errors.result_error("GetData", code)
                session.blocks_read += 1
                if code == 102:
                    session.overflows += 1
                self._put((buffer, session.blocks_read if code == 102 else 0))
                taken += 1
            self._put(_End())
        except BaseException as error:  # handed to the consumer
            self._put(_Failure(error))

    def __iter__(self) -> "Stream":
        return self

    def __next__(self) -> np.ndarray:
        if self._finished:
            raise StopIteration
        while True:
            try:
                item = self._queue.get(timeout=0.1)
                break
            except queue.Empty:
                if self._stop.is_set() or not self._thread.is_alive():
                    if self._queue.empty():
                        self._finished = True
                        raise errors.SessionError(
                            "the background reader has been stopped (the session ended)"
                        ) from None
        if isinstance(item, _End):
            self._finished = True
            raise StopIteration
        if isinstance(item, _Failure):
            self._finished = True
            raise item.error
        buffer, overflow_block = item
        if overflow_block:
            warnings.warn(_overflow_warning(overflow_block), stacklevel=2)
        return buffer

    def stop(self) -> None:
        """Ends the reader after the block in progress; blocks not taken yet are dropped."""
        self._stop.set()
        while self._thread.is_alive():
            self._drain()
            self._thread.join(timeout=0.05)
        self._drain()

    def _drain(self) -> None:
        try:
            while True:
                self._queue.get_nowait()
        except queue.Empty:
            pass

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()
