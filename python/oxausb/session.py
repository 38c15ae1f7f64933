"""The continuous session: StartAD, blocks with GetData, StopAD on every way out.

A `Session` is the caller's handle; what the session is lives in its `SessionCore`, which
the library's owner keeps, so that a session whose object is lost can still be ended (by
the garbage collector, at exit, on SIGTERM, or with `oxausb.end_session()`). StartAD and
StopAD run in threads of the package, where KeyboardInterrupt never arrives, so that a
Ctrl-C at any moment leaves the session either running (and known) or ended.
"""

from __future__ import annotations

import atexit
import collections
import contextlib
import ctypes
import math
import os
import queue
import signal
import sys
import threading
import time
import warnings
import weakref
from datetime import datetime, timezone
from types import FrameType, TracebackType
from typing import (Any, Callable, Deque, Generic, Iterator, List, Optional, Protocol, Tuple,
                    Type, TypeVar)

import numpy as np

from . import errors
from ._address import address_of, array_state, lone_state
from ._buffers import MAX_BLOCK, SAMPLE_DTYPE, block_buffer, check_count
from ._card_rules import DEFAULT_FULL_SCALE_VOLTS, MIN_RATE_HZ
from ._owner import LibraryOwner, all_owners, wait_for
from ._records import CardInfo, Configuration
from .convert import to_volts



class CardForSession(Protocol):
    """What a session needs of its card (an `oxausb.Card`)."""

    library: Any

    def info(self) -> Optional[CardInfo]: ...

    @property
    def calibration(self) -> float: ...

_T = TypeVar("_T")
NEW, STARTING, RUNNING, ENDING, ENDED = "not started", "starting", "running", "ending", "ended"
# A block due within this time at the configured rate is read on the caller's thread;
# longer ones are read by the session's reader thread while the caller waits in slices.
DIRECT_SECONDS = 0.05
# A card that serves this many samples at once, over at least as many reads, does not
# pace its samples (the unpaced simulated card): no card's FIFO holds that many, so its
# long blocks are read on the caller's thread too.
UNPACED_SAMPLES = 16 * MAX_BLOCK
UNPACED_READS = 16
AT_ONCE_FRACTION = 1 / 20  # a block served in less than this part of its time came at once
EXIT_WAIT_S = 10.0  # at exit, how long the package waits for a block in flight
QUEUE_BYTES = 4 * 1024 * 1024  # what a stream queues at most by default
LOW_WAKE_S = 0.001  # a reader waiting for room this long is woken when the queue is half empty


# The fast path's in-flight mark relies on the GIL (see _Reader); a Python without one
# reads every block through the library's lock.
_GIL = bool(getattr(sys, "_is_gil_enabled", lambda: True)())


def _overflow_warning(block_number: int) -> errors.OverflowWarning:
    return errors.OverflowWarning(
        f"GetData returned 102 for block {block_number}: the card's FIFO overflowed, "
        "samples were lost before this block"
    )


class _Nothing:
    size = 0


_NOTHING: Any = _Nothing()


class _NoState:
    raw = b""


_NOTHING_STATE: Any = _NoState()


class _Reader:
    """The caller's `read`: a closure, so that a block read into the same array costs
    little more than the bare ctypes call. Everything else goes to the core's slow path.

    The fast path calls GetData without the library's lock: it marks itself `inflight`
    in the same step (under the GIL, with no point between where another thread can run)
    as it checks `direct`, and every other caller of the library during the session turns
    `direct` off and waits until `inflight` is clear (see `SessionCore.exclusive`).
    """

    def __init__(self, core: "SessionCore") -> None:
        get_data = core.get_data
        # The cached `out` is passed as a ready c_void_p to GetData without argtypes,
        # which spares ctypes a conversion of each argument (about 0.3 µs a call).
        untyped = _untyped(get_data)
        call_cached = untyped or get_data
        status = core.status
        status_ref = core.status_ref
        slow = core.read_slow
        finish = core.finish
        empty = np.empty
        sample_dtype = SAMPLE_DTYPE
        blocks = 0
        overflows = 0
        overflow_list: List[int] = []  # the blocks (from 0) that GetData reported with 102
        inflight = False  # a fast-path GetData is in progress
        direct = False  # the fast path may call GetData (see SessionCore.refresh_direct)
        direct_max = 0  # the largest count read on the caller's thread
        cached: Any = _NOTHING  # the last `out` that passed every check, as it was then
        view: Any = _NOTHING_STATE  # the cached `out`'s state (see array_state) as it is now
        state: Any = None  # and as it was when it passed
        pointer: Any = None  # the cached `out`'s address (a c_void_p for `untyped`)
        size = 0
        limit = 0  # min(direct_max, size)

        def read(count: int, out: Optional[np.ndarray] = None,
                 timeout: Optional[float] = None) -> np.ndarray:
            nonlocal blocks, overflows, inflight
            # The state covers the address, write flag, dimensions and dtype; the length
            # (which a resize without the reference check changes in place) comes after it.
            if (out is cached and timeout is None and type(count) is int and 0 < count <= limit
                    and view.raw == state and len(out) == size):
                block = out if count == size else out[:count]
                function = call_cached
                target = pointer
            elif (out is None and timeout is None and type(count) is int
                    and 0 < count <= direct_max):
                block = empty(count, sample_dtype)
                function = get_data
                target = address_of(block)
            else:
                return slow(count, out, timeout)
            # No point between this test and the mark where another thread can run.
            if inflight or not direct:
                return slow(count, out, timeout)
            inflight = True
            try:
                function(target, count, status_ref)
                code = status.value
                if code == 0:
                    blocks += 1
                    return block
                if code == 102:
                    overflow_list.append(blocks)
                    blocks += 1
                    overflows += 1
            finally:
                inflight = False
            return finish(code, block)

        def note(code: int) -> None:  # by the one caller that `exclusive` let through
            nonlocal blocks, overflows
            if code == 102:
                overflow_list.append(blocks)
                overflows += 1
            if code in (0, 102):
                blocks += 1

        def counts() -> Tuple[int, int]:
            return blocks, overflows

        def overflow_blocks() -> Tuple[int, ...]:
            return tuple(overflow_list)

        def busy() -> bool:
            return inflight

        def set_direct(on: bool) -> None:
            nonlocal direct
            direct = on and _GIL

        def set_direct_max(count: int) -> None:
            nonlocal direct_max, limit
            direct_max = count
            limit = min(direct_max, size)

        def get_direct_max() -> int:
            return direct_max

        def remember(array: Any, array_address: int) -> None:
            # The array stays referenced, so numpy refuses to resize it under the address
            # (unless told not to check: its address or length then differs); an array made
            # read-only, reshaped, resized, moved or given another dtype later goes to the
            # full checks again.
            nonlocal cached, view, state, pointer, size, limit
            cached = array
            pointer = ctypes.c_void_p(array_address) if untyped else array_address
            view, state = (array_state(array) if array is not _NOTHING
                           else (_NOTHING_STATE, None))
            size = array.size
            limit = min(direct_max, size)

        self.read = read
        self.note = note
        self.counts = counts
        self.overflow_blocks = overflow_blocks
        self.busy = busy
        self.set_direct = set_direct
        self.set_direct_max = set_direct_max
        self.direct_max = get_direct_max
        self.remember = remember


def _untyped(function: Any) -> Any:
    """The same C function without argtypes (its arguments then go to C as they are:
    ctypes objects, and ints as C int), or None for a stand-in that is no C function."""
    if not isinstance(function, ctypes._CFuncPtr):  # type: ignore[attr-defined]
        return None
    untyped = type(function)(ctypes.cast(function, ctypes.c_void_p).value)
    untyped.restype = None
    return untyped


class _Job:
    """One block read by the reader thread for a caller that waits."""

    def __init__(self, buffer: np.ndarray, address: int, count: int) -> None:
        self.buffer = buffer  # kept alive while the library may still write into it
        self.address = address
        self.count = count
        self.code: Optional[int] = None
        self.error: Optional[BaseException] = None
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.late = False  # the caller has given up waiting (TimeoutError)


class SessionCore:
    """What a session is, apart from its `Session` object (which the caller may lose)."""

    def __init__(self, owner: LibraryOwner, functions: dict) -> None:
        self.owner = owner
        self.lock = owner.lock
        self.functions = functions
        self.get_data = functions["GetData"]
        self.status = ctypes.c_ubyte(0)
        self.status_ref = ctypes.byref(self.status)
        self.state = NEW
        self.configuration: Optional[Configuration] = None
        self.info: Optional[CardInfo] = None
        self.calibration: Optional[float] = None
        self.started_at: Optional[datetime] = None
        self.ended = threading.Event()  # StopAD has returned (or the session never ran)
        self.stop_code: Optional[int] = None
        self.stop_error: Optional[BaseException] = None
        self.stop_reported = False
        self.late = False  # a read has timed out and its GetData has not returned yet
        self.late_timeout = 0.0
        self.stream: Optional[_StreamState] = None
        # The session's reader thread takes reads that the caller waits for, and streams.
        self.jobs: Optional["queue.SimpleQueue[Any]"] = None
        self._jobs_lock = threading.Lock()
        # The last stream's arrays, for the next stream of the same block size: a new
        # reader thread would otherwise get its arrays from memory that the C allocator
        # has handed back to the system (a page fault on every first write: 7 µs for 8 KB here).
        self.pool: Optional[_Pool] = None
        self._end_lock = threading.Lock()
        self._ending = False
        self._cancel_start = False
        self._at_once_reads = 0
        self._at_once_samples = 0
        self._aside = 0  # callers inside `exclusive`
        self.reader = _Reader(self)

    def __repr__(self) -> str:
        return f"<oxausb session core {self.state}>"

    # ---- state -------------------------------------------------------------------------------

    def refresh_direct(self) -> None:
        self.reader.set_direct(self.state == RUNNING and self.stream is None and not self.late
                               and self._aside == 0)

    @contextlib.contextmanager
    def exclusive(self) -> Iterator[None]:
        """The library to this caller alone: its lock, and no fast-path call in flight."""
        with self.lock:
            self._aside += 1
            try:
                self.refresh_direct()
                pause = 0.0
                while self.reader.busy():
                    time.sleep(pause)
                    pause = min(pause * 2 or 0.0001, 0.005)
                yield
            finally:
                self._aside -= 1
                self.refresh_direct()

    def check_readable(self) -> None:
        if self.state != RUNNING:
            raise errors.SessionError(
                "the session has not started" if self.state in (NEW, STARTING)
                else "the session has ended"
            )
        if self.stream is not None:
            raise errors.SessionError("a background reader takes the blocks: read from it")
        if self.late:
            raise errors.SessionError(
                "a block that timed out is still being read (the card has stopped sending): "
                "the session can only be ended"
            )

    # ---- start and end -------------------------------------------------------------------

    def start_aside(self) -> None:
        """StartAD and its bookkeeping, in a thread that KeyboardInterrupt cannot reach."""
        failure: List[BaseException] = []
        done = threading.Event()

        def run() -> None:
            try:
                self._start()
            except BaseException as error:
                failure.append(error)
            finally:
                done.set()

        self.state = STARTING
        threading.Thread(target=run, name="oxausb-start", daemon=True).start()
        try:
            wait_for(done)
        except BaseException:
            # The caller leaves: a session that has started meanwhile is ended.
            with self._end_lock:
                self._cancel_start = True
                started = self.state == RUNNING
            if started:
                self.begin_end()
            raise
        if failure:
            raise failure[0]

    def _start(self) -> None:
        owner = self.owner
        with self.lock:
            if owner.session is not None:
                self.state = ENDED
                self.ended.set()
                raise errors.SessionError(
                    "a session is already running in this process (the library has one at "
                    "a time): end it before starting another"
                )
            self.configuration = owner.configuration
            self.started_at = datetime.now(timezone.utc)
            code = int(self.functions["StartAD"]())
            if code == 6:
                # A session that this package did not start (another user of the library
                # in this process): it is not ours to stop.
                self.state = ENDED
                self.ended.set()
                raise errors.result_error("StartAD", code)
            if code != 0:
                # 2, 3 and 5: the session exists all the same (3 may also mean it could
                # not be made; StopAD is then harmless), so it is ended before the error.
                try:
                    self.functions["StopAD"]()
                finally:
                    self.state = ENDED
                    self.ended.set()
                raise errors.result_error("StartAD", code, "the session could not start")
            owner.session = self
            rate = self.configuration.rate if self.configuration else MIN_RATE_HZ
            self.reader.set_direct_max(max(1, min(MAX_BLOCK, int(rate * DIRECT_SECONDS))))
            with self._end_lock:
                self.state = RUNNING
                cancelled = self._cancel_start
            self.refresh_direct()
        if cancelled:
            self.begin_end()

    def begin_end(self) -> None:
        """Starts ending the session (in a thread of its own); returns at once."""
        if self.state == RUNNING and not self._ending:
            threading.Thread(target=self._end, name="oxausb-end", daemon=True).start()

    def _end(self) -> None:
        with self._end_lock:
            if self._ending or self.state != RUNNING:
                return
            self._ending = True
            self.state = ENDING
        try:
            self.refresh_direct()
            stream = self.stream
            if stream is not None:
                stream.request_stop()
            with self.exclusive():  # after the GetData in flight, if any, has returned
                try:
                    self.stop_code = int(self.functions["StopAD"]())
                except BaseException as error:  # reported by close()
                    self.stop_error = error
                finally:
                    self.state = ENDED
                    if self.owner.session is self:
                        self.owner.session = None
                    self.reader.remember(_NOTHING, 0)
                    self.reader.set_direct(False)
            if stream is not None:
                stream.done.wait(5.0)  # its last steps after its last GetData
            self.pool = None
        finally:
            self.ended.set()
            if self.jobs is not None:
                self.jobs.put(None)

    def end_and_wait(self, timeout: Optional[float] = None) -> bool:
        self.begin_end()
        if self.state in (NEW, ENDED):
            return True
        return wait_for(self.ended, timeout)

    # ---- reading -----------------------------------------------------------------------

    def finish(self, code: int, buffer: np.ndarray) -> np.ndarray:
        """The block for a GetData result (counted already), or the exception for it."""
        if code == 0:
            return buffer
        if code == 102:
            warnings.warn(_overflow_warning(self.reader.counts()[0]), stacklevel=3)
            return buffer
        raise errors.result_error("GetData", code)

    def read_slow(self, count: int, out: Optional[np.ndarray],
                  timeout: Optional[float]) -> np.ndarray:
        buffer, address = block_buffer(count, out)
        count = buffer.shape[0]
        if timeout is not None:
            timeout = _check_timeout(timeout)
        self.check_readable()
        if out is not None and type(out) is np.ndarray:
            self.reader.remember(out, address)
        if timeout is None and count <= self.reader.direct_max():
            with self.exclusive():
                self.check_readable()
                self.get_data(address, count, self.status_ref)
                code = self.status.value
                self.reader.note(code)
        else:
            code = self._read_aside(buffer, address, count, timeout)
        return self.finish(code, buffer)

    def _read_aside(self, buffer: np.ndarray, address: int, count: int,
                    timeout: Optional[float]) -> int:
        job = _Job(buffer, address, count)
        self.reader_jobs().put(job)
        arrived = wait_for(job.done, timeout)
        if not arrived:
            with job.lock:
                if not job.done.is_set():
                    job.late = True
                    self.late = True
                    self.late_timeout = float(timeout or 0.0)
                    self.refresh_direct()
            if job.late:
                raise TimeoutError(
                    f"no block of {count} samples within {timeout} s: the card has stopped "
                    "sending; the block is dropped when it comes, and the session can only be "
                    "ended (it ends, with StopAD, once that GetData has returned)"
                )
        if job.error is not None:
            raise job.error
        assert job.code is not None
        return job.code

    def reader_jobs(self) -> "queue.SimpleQueue[Any]":
        """The reader thread's queue, the thread started on first use. Streams go to the
        same thread: starting a thread costs some 150 µs here, a queued job a fifth of it."""
        with self._jobs_lock:
            if self.jobs is None:
                jobs: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
                threading.Thread(target=_work, args=(self, jobs), name="oxausb-reader",
                                 daemon=True).start()
                self.jobs = jobs
            return self.jobs

    def learn(self, count: int, seconds: float) -> None:
        """Notes how fast a long block came; a card that never paces is then read directly."""
        configuration = self.configuration
        rate = configuration.rate if configuration else MIN_RATE_HZ
        if seconds < count / rate * AT_ONCE_FRACTION:
            self._at_once_reads += 1
            self._at_once_samples += count
            if (self._at_once_reads >= UNPACED_READS
                    and self._at_once_samples >= UNPACED_SAMPLES):
                self.reader.set_direct_max(MAX_BLOCK)
        else:
            self._at_once_reads = self._at_once_samples = 0


def _work(core: SessionCore, jobs: "queue.SimpleQueue[Any]") -> None:
    """The session's reader thread: reads that the caller waits for in slices, and streams.
    It ends at the None that the session's end queues after its StopAD."""
    while True:
        job = jobs.get()
        if job is None:
            return
        if type(job) is _StreamState:
            _produce(job)
            continue
        seconds = 0.0
        try:
            with core.exclusive():
                if core.state != RUNNING or core.stream is not None:
                    raise errors.SessionError("the session has ended")
                started = time.perf_counter()
                core.get_data(job.address, job.count, core.status_ref)
                seconds = time.perf_counter() - started
                job.code = core.status.value
                core.reader.note(job.code)
            core.learn(job.count, seconds)
        except BaseException as error:  # raised in the caller
            job.error = error
        finally:
            with job.lock:
                job.done.set()
                if job.late:
                    core.late = False
                    core.refresh_direct()


def _check_timeout(timeout: object) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float, np.integer, np.floating)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not (math.isfinite(timeout) and timeout > 0):
        raise ValueError(f"timeout must be a finite number of seconds above 0, not {timeout}")
    return float(timeout)


class _CoreField(Generic[_T]):
    """A read-only attribute of a `Session` that its core holds under the same name."""

    def __init__(self, doc: str) -> None:
        self.__doc__ = doc
        self.name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, session: Any, owner: Optional[type] = None) -> _T:
        if session is None:
            return self  # type: ignore[return-value]
        return getattr(session._core, self.name)  # type: ignore[no-any-return]


class Session:
    """A continuous acquisition: `with card.session() as s:`. One at a time per process.

    Counts of samples (`count`) are samples of all channels together, in the order the
    card sends them (scan after scan); `read_scans` and `read_volts` count scans and give
    one column per channel. The session ends (StopAD) on leaving the `with` block, on
    `close()`, when its object is garbage-collected while running (with a
    `ResourceWarning`), at interpreter exit, on SIGTERM, and with `oxausb.end_session()`.
    """

    def __init__(self, card: CardForSession) -> None:
        self.card = card
        self.library = card.library
        self._core = SessionCore(card.library.owner, card.library.functions)
        # The instance's read is the fast closure (the class's `read` documents it).
        self.read: Callable[..., np.ndarray] = self._core.reader.read

    def __repr__(self) -> str:
        return (f"<oxausb.Session {self._core.state}, {self.blocks_read} blocks, "
                f"{self.overflows} overflows>")

    # ---- what the session knows ------------------------------------------------------

    @property
    def running(self) -> bool:
        """Whether the session runs (started, and its end not begun)."""
        return self._core.state == RUNNING

    @property
    def ended(self) -> bool:
        """Whether StopAD has been called (or the start failed)."""
        return self._core.state == ENDED

    @property
    def state(self) -> str:
        """"not started", "starting", "running", "ending" or "ended"."""
        return self._core.state

    @property
    def blocks_read(self) -> int:
        """Blocks that GetData returned (0 or 102), the caller's and the reader's."""
        return self._core.reader.counts()[0]

    @property
    def overflows(self) -> int:
        """Blocks that GetData reported with 102 (the FIFO overflowed before them)."""
        return self._core.reader.counts()[1]

    @property
    def overflow_blocks(self) -> Tuple[int, ...]:
        """The blocks (numbered from 0) for which GetData reported 102."""
        return self._core.reader.overflow_blocks()

    configuration: "_CoreField[Optional[Configuration]]" = _CoreField(
        "The set-up when the session started (None if the package never sent one).")
    info: "_CoreField[Optional[CardInfo]]" = _CoreField(
        "The card's descriptor, read before StartAD (None for a card without one).")
    calibration: "_CoreField[Optional[float]]" = _CoreField(
        "The card's calibration value, read before StartAD.")
    started_at: "_CoreField[Optional[datetime]]" = _CoreField("When StartAD was called (UTC).")
    stop_code: "_CoreField[Optional[int]]" = _CoreField(
        "StopAD's result once the session has ended.")

    @property
    def channels(self) -> Tuple[int, ...]:
        """The channel of each position in a scan (the columns of `read_scans`)."""
        configuration = self._core.configuration
        return configuration.channel_list if configuration else (0,)

    # ---- start and end ---------------------------------------------------------------

    def start(self) -> "Session":
        """StartAD. Reads the descriptor and calibration first, if the card was not asked."""
        core = self._core
        if core.state != NEW:
            raise errors.SessionError("a session starts once; make a new one with card.session()")
        owner = core.owner
        previous = owner.session
        if previous is not None:
            if previous.state != ENDING:
                raise errors.SessionError(
                    "a session is already running in this process (the library has one at "
                    "a time): end it before starting another"
                )
            if previous.late:
                raise errors.SessionError(
                    "the session before is still ending: a block that timed out has not come "
                    "(the card has stopped sending), and StopAD follows it"
                )
            wait_for(previous.ended)  # a session left by Ctrl-C: its last block comes first
        if owner.session is None:
            # What a recording of the session states; the card cannot be asked once it runs.
            if not owner.info_read:
                self.card.info()
            if owner.calibration is None:
                _ = self.card.calibration
        core.info = owner.info
        core.calibration = owner.calibration
        core.start_aside()
        finalizer = weakref.finalize(self, _collected, core)
        finalizer.atexit = False  # the exit handler ends it, without a warning
        _watch_sigterm()
        return self

    def close(self) -> None:
        """Ends the session: stops the reader, waits for the block in flight, calls StopAD.

        Ctrl-C while it waits leaves the end to the package, which calls StopAD as soon as
        the block in flight has returned. After a read that timed out, it waits as long
        again for that block, then raises TimeoutError (StopAD follows when it returns).
        StopAD's failure is raised as `TransferError` once; the session has ended anyway.
        """
        core = self._core
        if core.state == NEW:
            core.state = ENDED
            core.ended.set()
            return
        core.begin_end()
        if core.late:
            if not wait_for(core.ended, core.late_timeout):
                raise TimeoutError(
                    "the block that timed out has not come: the session ends (StopAD) when "
                    "its GetData returns; no session can start before"
                )
        else:
            wait_for(core.ended)
        if core.stop_reported:
            return
        core.stop_reported = True
        if core.stop_error is not None:
            raise core.stop_error
        if core.stop_code not in (0, None):
            raise errors.result_error("StopAD", core.stop_code, "ending the session")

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
        if issubclass(exc_type, (KeyboardInterrupt, SystemExit)):
            # Ctrl-C (or SIGTERM) gets through at once: the package ends the session in the
            # background, StopAD once the block in flight has returned (a new session, and
            # the exit, wait for that).
            self._core.begin_end()
            return
        try:
            self.close()
        except (errors.CardError, TimeoutError):
            pass  # the exception that ends the block is the one to see

    # ---- reading ---------------------------------------------------------------------

    def read(self, count: int, out: Optional[np.ndarray] = None,  # type: ignore[no-redef]
             timeout: Optional[float] = None) -> np.ndarray:
        """One block of `count` samples (GetData), all channels together, scan after scan.

        `out`: a one-dimensional, C-contiguous, writable uint16 array of at least `count`
        elements; the block goes to its front and `out[:count]` is returned. `timeout`:
        seconds to wait for the block; past it, TimeoutError (the card has stopped
        sending). A block due within 50 ms at the configured rate (or any block of a card
        that serves its samples at once) is read on the caller's thread; longer ones by the
        session's reader thread, while the caller waits in slices that let Ctrl-C through.
        """
        return self._core.reader.read(count, out, timeout)

    def read_scans(self, scans: int, timeout: Optional[float] = None) -> np.ndarray:
        """`scans` whole scans as a (scans, channels) uint16 array of codes."""
        width = len(self.channels)
        scans = _check_scans(scans, width)
        return self.read(scans * width, timeout=timeout).reshape(scans, width)

    def read_volts(self, scans: int, timeout: Optional[float] = None,
                   full_scale: float = DEFAULT_FULL_SCALE_VOLTS) -> np.ndarray:
        """`scans` whole scans in volts, a (scans, channels) float64 array, at the gain the
        card applies (`configuration.applied_gain`) over +-full_scale volts."""
        configuration = self._core.configuration
        if configuration is None:
            raise errors.SessionError("configure the card (card.configure) before the session")
        codes = self.read_scans(scans, timeout)
        return to_volts(codes, configuration.applied_gain, full_scale)

    def blocks(self, count: int, max_blocks: Optional[int] = None) -> Iterator[np.ndarray]:
        """Blocks of `count` samples, each a new array; endless unless `max_blocks` is given."""
        check_count(count)
        if max_blocks is not None and max_blocks < 0:
            raise ValueError(f"max_blocks must not be negative, not {max_blocks}")
        self._core.check_readable()
        return self._blocks(count, max_blocks)

    def _blocks(self, count: int, max_blocks: Optional[int]) -> Iterator[np.ndarray]:
        taken = 0
        while max_blocks is None or taken < max_blocks:
            yield self.read(count)
            taken += 1

    def stream(self, count: int, max_blocks: Optional[int] = None,
               queue_blocks: Optional[int] = None,
               timeout: Optional[float] = None) -> "Stream":
        """A background reader: a thread reads blocks of `count` samples into a queue of at
        most `queue_blocks` (default: about 4 MiB of blocks, 64 to 256) while you work.
        Iterate over it for the blocks (new arrays).

        Exceptions of the reader are raised in the consumer; `timeout` (seconds) raises
        TimeoutError in the consumer when no block has come for that long. Leaving the
        `with` block of the session (or of the stream) stops the reader.
        """
        check_count(count)
        if max_blocks is not None and max_blocks < 0:
            raise ValueError(f"max_blocks must not be negative, not {max_blocks}")
        if queue_blocks is None:
            # About 4 MiB of blocks, 64 to 256 of them: a card that serves at once then
            # hands over long runs (each hand-over costs some 4 thread switches, 20-40 µs
            # here), which saves more than the caches lose to a queue larger than they are.
            queue_blocks = max(64, min(256, QUEUE_BYTES // (2 * int(count))))
        if queue_blocks < 1:
            raise ValueError(f"queue_blocks must be at least 1, not {queue_blocks}")
        if timeout is not None:
            timeout = _check_timeout(timeout)
        core = self._core
        core.check_readable()
        state = _StreamState(core, int(count), max_blocks, queue_blocks, timeout)
        with core.lock:
            core.check_readable()
            core.stream = state
            core.refresh_direct()
            pause = 0.0
            while core.reader.busy():  # a fast-path read of another thread ends first
                time.sleep(pause)
                pause = min(pause * 2 or 0.0001, 0.005)
            # Queued under the lock: the session's end queues the thread's last None after
            # taking the lock, so the stream is read (or told that the session ended) first.
            try:
                core.reader_jobs().put(state)
            except BaseException:
                core.stream = None
                core.refresh_direct()
                raise
        return Stream(self, state)


def _check_scans(scans: object, width: int) -> int:
    if isinstance(scans, bool) or not isinstance(scans, (int, np.integer)):
        raise TypeError(f"scans must be an integer, not {type(scans).__name__}")
    most = MAX_BLOCK // width
    if not 1 <= scans <= most:
        raise ValueError(f"scans must be from 1 to {most} (32767 samples with {width} "
                         f"channels), not {int(scans)}")
    return int(scans)


class _Failure:
    def __init__(self, error: BaseException) -> None:
        self.error = error


_END = object()


class _StreamState:
    """The reader thread's side of a stream (it holds no reference to the `Session`)."""

    def __init__(self, core: SessionCore, count: int, max_blocks: Optional[int],
                 queue_blocks: int, timeout: Optional[float]) -> None:
        self.core = core
        self.count = count
        self.max_blocks = max_blocks
        self.room = queue_blocks
        self.low = max(queue_blocks // 2, 1)  # the consumer wakes a waiting reader here
        self.timeout = timeout
        self.items: Deque[Any] = collections.deque()
        self.cond = threading.Condition(threading.Lock())
        self.stop = False
        self.done = threading.Event()  # the reader has called GetData for the last time
        self.consumer_waiting = False
        self.producer_waiting = False
        self.producer_since = 0.0  # when the reader began to wait for room (perf_counter)
        self.late = False

    def request_stop(self) -> None:
        with self.cond:
            self.stop = True
            self.items.clear()
            self.cond.notify_all()

    def put(self, item: Any, urgent: bool = True) -> None:
        """Queues a block. A block that came at once wakes a waiting consumer only once
        the queue is full (when the reader waits for room), so that a fast card hands
        blocks over in runs (a few thread switches per run, not per block); a block that
        was waited for wakes it at once.
        The condition is taken only to wait or to wake: the consumer marks itself waiting
        before it looks at the queue, and the append comes before this look at the mark
        (both under the GIL), so a block is either seen or woken for."""
        items = self.items
        if len(items) >= self.room:
            self.wait_for_room()
        if self.stop:
            return
        items.append(item)
        if self.stop:  # request_stop may have cleared the queue before the append
            items.clear()
        elif self.consumer_waiting and (urgent or len(items) >= self.room):
            with self.cond:
                self.cond.notify_all()

    def reader_kept_waiting(self) -> bool:
        """Whether the reader, waiting for room, is to be woken before the queue is empty:
        once it has waited LOW_WAKE_S. A consumer that empties the queue sooner wakes it
        then, as it waits itself; woken earlier, the reader would only find the GIL taken
        when it shares a CPU with the consumer (two more thread switches a run)."""
        return time.perf_counter() - self.producer_since > LOW_WAKE_S

    def wait_for_room(self) -> None:
        """Waits while the queue is full, waking the consumer in the same step: the reader
        is asleep by the time the consumer runs, so the two do not take turns at the GIL
        (a thread that wants the GIL while another keeps taking it back between library
        calls waits for the interpreter's switch interval, 5 ms)."""
        items = self.items
        with self.cond:
            self.producer_since = time.perf_counter()
            while len(items) >= self.room and not self.stop:
                self.producer_waiting = True
                self.cond.notify_all()
                self.cond.wait(0.5)
            self.producer_waiting = False


class _Pool:
    """The stream's arrays, reused once the consumer has let go of them, so that a fast
    card's blocks land in memory the caches still hold (fresh 64 KB arrays each time
    cost more than the read). An array is taken back only when nothing but the pool
    refers to it (no name, view, memoryview or weak reference) and it is as it was made;
    one still held after `most` newer blocks is left to the consumer."""

    def __init__(self, count: int, most: int) -> None:
        self.count = count
        self.shape = (count,)
        self.most = most
        # (array, its lone_state view and state, a c_void_p of its data's address)
        self.lent: Deque[Tuple[np.ndarray, Any, Any, ctypes.c_void_p]] = collections.deque()
        self.take = self._take_seen if lone_state(self._new())[0] is not None else self._take

    def _new(self) -> np.ndarray:
        return np.empty(self.count, dtype=SAMPLE_DTYPE)

    def _take_seen(self) -> Tuple[np.ndarray, ctypes.c_void_p]:
        """An array for the next block and a c_void_p of its data's address. The look at
        the array's fields (see lone_state) covers its references, address, dimensions,
        dtype and flags; its length (a resize without the reference check) comes after.
        The stream's reader makes the first look itself, inline, and calls this when it fails."""
        lent = self.lent
        if lent:
            entry = lent[0]
            if entry[1].raw == entry[2] and len(entry[0]) == self.count:
                lent.rotate(-1)
                return entry[0], entry[3]
            if len(lent) >= self.most:
                lent.popleft()  # the consumer keeps it
        buffer = self._new()
        view, state = lone_state(buffer)
        pointer = ctypes.c_void_p(address_of(buffer))
        lent.append((buffer, view, state, pointer))
        return buffer, pointer

    def _take(self) -> Tuple[np.ndarray, ctypes.c_void_p]:
        """`_take_seen` where numpy's layout is not the one expected: each check by name,
        the address read anew (an array resized meanwhile is not missed)."""
        lent = self.lent
        if lent:
            buffer, _, _, pointer = lent[0]
            # References: the pool's tuple, `buffer` and getrefcount's argument.
            if (sys.getrefcount(buffer) == 3 and weakref.getweakrefcount(buffer) == 0
                    and buffer.flags.writeable and buffer.shape == self.shape
                    and buffer.dtype is SAMPLE_DTYPE):
                lent.rotate(-1)
                pointer.value = address_of(buffer)
                return buffer, pointer
            if len(lent) >= self.most:
                lent.popleft()  # the consumer keeps it
        buffer = self._new()
        pointer = ctypes.c_void_p(address_of(buffer))
        lent.append((buffer, None, None, pointer))
        return buffer, pointer


def _produce(state: _StreamState) -> None:
    core = state.core
    try:
        count = state.count
        note = core.reader.note
        status = core.status
        status_ref = core.status_ref
        untyped = _untyped(core.get_data)
        get_data = untyped or core.get_data
        acquire = core.lock.acquire  # cheaper than `with` (60 ns a block here)
        release = core.lock.release
        clock = time.perf_counter
        pool = core.pool  # the stream before has ended (Session.stream checks)
        if pool is None or pool.count != count:
            pool = core.pool = _Pool(count, state.room + 4)
        pool.most = state.room + 4
        while len(pool.lent) > pool.most:
            # A shorter queue than the stream's before: the arrays it no longer needs
            # would otherwise be written in turn with the others, out of the caches.
            pool.lent.popleft()
        items = state.items
        append = items.append
        room = state.room
        take = pool.take
        lent = pool.lent if take == pool._take_seen else None  # inline below: see _take_seen
        taken = 0
        limit = sys.maxsize if state.max_blocks is None else state.max_blocks
        started = clock()
        while taken < limit:
            if len(items) >= room:
                # A full queue is handed over here, before the next block is read, rather
                # than when it fills (see wait_for_room).
                state.wait_for_room()
                if state.stop:
                    break
                continue
            entry = lent[0] if lent else None
            if entry is not None and entry[1].raw == entry[2] and len(entry[0]) == count:
                lent.rotate(-1)  # type: ignore[union-attr]
                buffer = entry[0]
                pointer = entry[3]
            else:
                buffer, pointer = take()
            # The fast path is off while the stream exists (Session.stream waited for its
            # last call), so the lock alone keeps the session's end out of this call.
            acquire()
            try:
                if state.stop or core.state != RUNNING:
                    break
                get_data(pointer if untyped else pointer.value, count, status_ref)
                code = status.value
                note(code)
            finally:
                release()
            # From the end of the block before (a few µs of Python, or a wait for room,
            # which only makes a block urgent), so that one clock a block is enough.
            ended = clock()
            waited = ended - started > 0.001
            started = ended
            if state.late:
                with state.cond:
                    state.late = False
                    core.late = False
            if code not in (0, 102):
                state.put(_Failure(errors.result_error("GetData", code)))
                return
            taken += 1
            if code == 0 and len(items) < room:
                append(buffer)  # put()'s common case, inline
                if state.stop:  # request_stop may have cleared the queue before the append
                    items.clear()
                elif waited and state.consumer_waiting:
                    with state.cond:
                        state.cond.notify_all()
            else:
                state.put(buffer if code == 0 else (buffer, core.reader.counts()[0]), waited)
            del buffer  # the pool's reference and the queue's alone
        state.put(_END)
    except BaseException as error:  # handed to the consumer
        state.put(_Failure(error))
    finally:
        with core.lock:
            if core.stream is state:
                core.stream = None
            core.refresh_direct()
        state.done.set()
        with state.cond:
            state.cond.notify_all()


class Stream:
    """Blocks read by a background thread, handed over through a bounded queue."""

    def __init__(self, session: Session, state: _StreamState) -> None:
        self._session = session  # the stream keeps its session alive
        self._state = state
        self._finished = False

    @property
    def reading(self) -> bool:
        """Whether the reader thread may still call GetData."""
        return not self._state.done.is_set()

    def __iter__(self) -> Iterator[np.ndarray]:
        """The blocks as `next(stream)` gives them, through a generator (a `for` loop then
        resumes a frame per block rather than calling a method)."""
        state = self._state
        items = state.items
        popleft = items.popleft
        ndarray = np.ndarray
        while True:
            try:
                item = popleft()
            except IndexError:
                if self._finished:
                    return
                item = self._wait()
            if (state.producer_waiting and len(items) <= state.low
                    and state.reader_kept_waiting()):
                with state.cond:
                    state.cond.notify_all()
            if type(item) is ndarray:
                yield item
            elif item is _END:
                self._finished = True
                return
            elif isinstance(item, _Failure):
                self._finished = True
                raise item.error
            else:
                buffer, overflow_block = item  # a block that GetData reported with 102
                warnings.warn(_overflow_warning(overflow_block), stacklevel=2)
                yield buffer

    def __next__(self) -> np.ndarray:
        state = self._state
        try:
            item = state.items.popleft()
        except IndexError:
            if self._finished:
                raise StopIteration from None
            item = self._wait()
        if (state.producer_waiting and len(state.items) <= state.low
                and state.reader_kept_waiting()):
            with state.cond:
                state.cond.notify_all()
        if type(item) is np.ndarray:
            return item
        if item is _END:
            self._finished = True
            raise StopIteration
        if isinstance(item, _Failure):
            self._finished = True
            raise item.error
        buffer, overflow_block = item  # a block that GetData reported with 102
        warnings.warn(_overflow_warning(overflow_block), stacklevel=2)
        return buffer

    def _wait(self) -> Any:
        state = self._state
        deadline = None if state.timeout is None else time.monotonic() + state.timeout
        with state.cond:
            while True:
                state.consumer_waiting = True  # before the look at the queue (see put)
                if state.items:
                    state.consumer_waiting = False
                    return state.items.popleft()
                if state.done.is_set() or state.stop:
                    state.consumer_waiting = False
                    self._finished = True
                    raise errors.SessionError(
                        "the background reader has been stopped (the session ended)")
                if deadline is not None and time.monotonic() >= deadline:
                    state.consumer_waiting = False
                    state.late = True
                    state.core.late = True
                    state.core.late_timeout = float(state.timeout or 0.0)
                    raise TimeoutError(
                        f"no block within {state.timeout} s: the card has stopped sending; "
                        "the session can only be ended")
                if state.producer_waiting:
                    state.cond.notify_all()
                state.cond.wait(0.05)

    def stop(self) -> None:
        """Ends the reader after the block in progress; blocks not taken yet are dropped."""
        self._state.request_stop()
        if self._state.late:
            wait_for(self._state.done, self._state.timeout)
        else:
            wait_for(self._state.done)

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


# ---- sessions whose end the caller did not see to ------------------------------------------

def _collected(core: SessionCore) -> None:
    if core.state == RUNNING:
        warnings.warn(ResourceWarning(
            "an oxausb session was garbage-collected while running: it is ended now "
            "(use `with card.session() as s:`)"))
        core.begin_end()


def end_session(library: Optional[Any] = None, timeout: Optional[float] = None) -> bool:
    """Ends the session running on `library` (default: on every library loaded), for
    example one whose `Session` object was lost. Waits for it to end (StopAD after the
    block in flight), at most `timeout` seconds; True when a session was ended."""
    owners = [library.owner] if library is not None else all_owners()
    ended = False
    for owner in owners:
        core = owner.session
        if core is not None:
            core.end_and_wait(timeout)
            ended = True
    return ended


def _end_at_exit() -> None:
    for owner in all_owners():
        core = owner.session
        if core is not None:
            core.end_and_wait(0.0 if core.late else EXIT_WAIT_S)


atexit.register(_end_at_exit)
_sigterm_lock = threading.Lock()
_sigterm_watched = False


def _on_sigterm(signum: int, frame: Optional[FrameType]) -> None:
    if any(owner.session is not None for owner in all_owners()):
        raise SystemExit(128 + signum)  # with blocks end their sessions; atexit the rest
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _watch_sigterm() -> None:
    """SIGTERM ends a running session (as SystemExit) where Python would end the process
    without unwinding; installed only when SIGTERM has Python's default (main thread)."""
    global _sigterm_watched
    if not hasattr(signal, "SIGTERM") or threading.current_thread() is not threading.main_thread():
        return
    with _sigterm_lock:
        if _sigterm_watched:
            return
        try:
            if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
                signal.signal(signal.SIGTERM, _on_sigterm)
                _sigterm_watched = True
        except (ValueError, OSError):
            pass
