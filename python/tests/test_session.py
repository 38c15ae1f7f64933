"""The continuous session on the in-process card: blocks, the reader thread, its ends."""

from __future__ import annotations

import ctypes
import threading
import time
import warnings
import weakref

import numpy as np
import pytest

import oxausb
from conftest import Calls, counter_samples


@pytest.mark.parametrize("count", [1, 7, 2048, 32767])
def test_read_continues_the_run_across_blocks(card: oxausb.Card, count: int) -> None:
    card.configure(rate=102400, channels=3, first_channel=14)
    with card.session() as session:
        blocks = [session.read(count) for _ in range(4)]
    np.testing.assert_array_equal(np.concatenate(blocks), counter_samples(0, 4 * count, 14, 3))
    assert session.overflows == 0 and session.blocks_read == 4


def test_read_into_out_reuses_the_buffer(card: oxausb.Card) -> None:
    card.configure(rate=102400, channels=2)
    out = np.empty(32767, dtype=np.uint16)
    with card.session() as session:
        for block_number in range(3):
            block = session.read(32767, out=out)
            assert block is out
            np.testing.assert_array_equal(out, counter_samples(32767 * block_number, 32767, 0, 2))


def test_blocks_iterates_over_fresh_arrays(card: oxausb.Card) -> None:
    card.configure(rate=102400, channels=4)
    with card.session() as session:
        blocks = list(session.blocks(1000, max_blocks=5))
        assert len({id(b) for b in blocks}) == 5
        np.testing.assert_array_equal(np.concatenate(blocks), counter_samples(0, 5000, 0, 4))
        endless = session.blocks(10)
        next(endless)
    with pytest.raises(oxausb.SessionError, match="ended"):
        next(endless)


@pytest.mark.parametrize("count, queue_blocks", [(4096, 16), (1, 1), (32767, 2)])
def test_stream_hands_over_every_sample_in_order(
    card: oxausb.Card, count: int, queue_blocks: int
) -> None:
    card.configure(rate=204800, channels=5, first_channel=3)
    with card.session() as session:
        with session.stream(count, max_blocks=40, queue_blocks=queue_blocks) as stream:
            blocks = list(stream)
        # after the reader: the session reads on its own again, where the reader left off
        tail = session.read(10)
    assert len(blocks) == 40
    data = np.concatenate(blocks + [tail])
    np.testing.assert_array_equal(data, counter_samples(0, 40 * count + 10, 3, 5))


def _kept(block: np.ndarray) -> object:
    return block


def _made_read_only(block: np.ndarray) -> None:
    block.flags.writeable = False


def _reshaped(block: np.ndarray) -> None:
    block.shape = (block.size // 2, 2)


# How the consumer holds on to a block (or changes it before letting go); the holder is
# what is checked at the end, as an array, or None for a block the consumer let go.
HOLDS = {
    "by name": (_kept, lambda held: held),
    "through a view": (lambda block: block[1:], lambda held: held),
    "through a memoryview": (memoryview, np.asarray),
    "by a weak reference": (weakref.ref, lambda held: held()),
    "not (made read-only first)": (_made_read_only, lambda held: None),
    "not (reshaped first)": (_reshaped, lambda held: None),
}


@pytest.fixture(params=["numpy's fields", "attributes"])
def array_checks(request, monkeypatch) -> str:
    """Both ways the package looks at an array: numpy's fields read in place, or (where
    numpy's layout is not the one expected) its attributes asked by name."""
    if request.param == "attributes":
        monkeypatch.setattr(oxausb._address, "_FIELDS_WORK", False)
    return str(request.param)


@pytest.mark.parametrize("hold", list(HOLDS))
def test_stream_reuses_only_arrays_the_consumer_let_go(
    card: oxausb.Card, hold: str, array_checks: str
) -> None:
    take, look = HOLDS[hold]
    count, blocks = 64, 60
    card.configure(rate=102400)
    held = []
    with card.session() as session:
        for block in session.stream(count, max_blocks=blocks, queue_blocks=2):
            # every block comes as a fresh one would: whole, writable, one-dimensional
            assert block.flags.writeable and block.shape == (count,)
            assert block.dtype == np.uint16
            held.append(take(block))
            del block
    for number, holder in enumerate(held):
        array = look(holder)
        if array is not None:
            expected = counter_samples(number * count, count)
            np.testing.assert_array_equal(array, expected[count - array.size:])


def test_the_next_stream_reuses_only_arrays_the_consumer_let_go(card: oxausb.Card) -> None:
    # The session keeps a stream's arrays for its next stream of the same block size.
    count = 256
    card.configure(rate=102400)
    with card.session() as session:
        kept = list(session.stream(count, max_blocks=6, queue_blocks=2))
        let_go = [id(block) for block in session.stream(count, max_blocks=6, queue_blocks=2)]
        again = []
        for block in session.stream(count, max_blocks=12, queue_blocks=2):
            again.append(id(block) in let_go)
            block[:] = 0  # a consumer that writes into its blocks
        tail = session.read(count)
    assert any(again)  # the arrays let go came back
    np.testing.assert_array_equal(np.concatenate(kept), counter_samples(0, 6 * count))
    np.testing.assert_array_equal(tail, counter_samples(24 * count, count))


def test_a_stream_with_a_shorter_queue_writes_fewer_arrays(card: oxausb.Card) -> None:
    # The arrays kept from a longer queue would otherwise all be written in turn.
    card.configure(rate=102400)
    with card.session() as session:
        assert len(list(session.stream(256, max_blocks=64, queue_blocks=32))) == 64
        written = {id(block) for block in session.stream(256, max_blocks=64, queue_blocks=2)}
        tail = session.read(256)
    assert len(written) <= 2 + 4
    np.testing.assert_array_equal(tail, counter_samples(128 * 256, 256))


def test_streams_and_waited_reads_share_the_sessions_reader_thread(
    card: oxausb.Card, calls: Calls
) -> None:
    # One thread reads every stream and every read with a timeout, in the order asked,
    # and ends with the session.
    real = card.library.functions["GetData"]
    threads = []

    def get_data(samples, count, status):
        threads.append(threading.current_thread())
        real(samples, count, status)

    calls.replace("GetData", get_data)
    card.configure(rate=102400)
    blocks = []
    with card.session() as session:
        for _ in range(3):
            blocks.extend(session.stream(100, max_blocks=3))
            blocks.append(session.read(100, timeout=10))
    np.testing.assert_array_equal(np.concatenate(blocks), counter_samples(0, 1200))
    assert len(set(threads)) == 1 and threads[0].name == "oxausb-reader"
    threads[0].join(10)
    assert not threads[0].is_alive()


def test_stream_keeps_reading_while_the_consumer_works(card: oxausb.Card) -> None:
    card.configure(rate=204800)
    with card.session() as session:
        stream = session.stream(256, max_blocks=4, queue_blocks=4)
        deadline = time.monotonic() + 10
        while session.blocks_read < 4 and time.monotonic() < deadline:
            time.sleep(0.01)  # the consumer is busy; the reader fills the queue meanwhile
        assert session.blocks_read == 4
        assert len(list(stream)) == 4


def test_the_sessions_end_stops_the_reader(card: oxausb.Card, calls: Calls) -> None:
    card.configure(rate=204800)
    with card.session() as session:
        stream = session.stream(512, queue_blocks=2)  # endless
        first = next(stream)
        with pytest.raises(oxausb.SessionError, match="background reader"):
            session.read(10)
    assert not stream.reading
    assert calls.count("StopAD") == 1
    stopped_at = calls.names.index("StopAD")
    assert "GetData" not in calls.names[stopped_at:]
    with pytest.raises(oxausb.SessionError):
        next(stream)
    np.testing.assert_array_equal(first, counter_samples(0, 512))


def test_a_failing_read_in_the_reader_reaches_the_consumer(card: oxausb.Card, calls: Calls) -> None:
    real = card.library.functions["GetData"]
    served = []

    def get_data(samples, count, status):
        real(samples, count, status)
        served.append(count)
        if len(served) == 3:
            ctypes.cast(status, ctypes.POINTER(ctypes.c_ubyte))[0] = 6

    calls.replace("GetData", get_data)
    card.configure(rate=204800)
    with card.session() as session:
        stream = session.stream(100)
        assert len([next(stream), next(stream)]) == 2
        with pytest.raises(oxausb.TransferError) as raised:
            next(stream)
        assert raised.value.code == 6 and raised.value.function == "GetData"
        with pytest.raises(StopIteration):
            next(stream)
    assert calls.count("StopAD") == 1


def _fake_status(calls: Calls, card: oxausb.Card, codes: list) -> None:
    real = card.library.functions["GetData"]

    def get_data(samples, count, status):
        real(samples, count, status)
        code = codes.pop(0) if codes else 0
        ctypes.cast(status, ctypes.POINTER(ctypes.c_ubyte))[0] = code

    calls.replace("GetData", get_data)


def test_status_102_returns_the_block_counts_and_warns(card: oxausb.Card, calls: Calls) -> None:
    _fake_status(calls, card, [0, 102, 0, 102])
    card.configure(rate=204800)
    with card.session() as session:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            blocks = [session.read(50) for _ in range(4)]
        assert [type(w.message) for w in caught] == [oxausb.OverflowWarning] * 2
        assert session.overflows == 2
        np.testing.assert_array_equal(np.concatenate(blocks), counter_samples(0, 200))
    # through the reader the warning is raised in the consumer's thread
    _fake_status(calls, card, [102, 0])
    with card.session() as session:
        with pytest.warns(oxausb.OverflowWarning):
            list(session.stream(50, max_blocks=2))
        assert session.overflows == 1


@pytest.mark.parametrize("code", [4, 6])
def test_failed_reads_raise_transfer_error(card: oxausb.Card, calls: Calls, code: int) -> None:
    _fake_status(calls, card, [code])
    card.configure(rate=204800)
    with card.session() as session:
        with pytest.raises(oxausb.TransferError) as raised:
            session.read(10)
        assert raised.value.code == code
        assert session.blocks_read == 0
        session.read(10)  # the session goes on


def test_an_exception_in_the_block_ends_the_session(card: oxausb.Card, calls: Calls) -> None:
    card.configure(rate=204800)
    with pytest.raises(KeyError):
        with card.session() as session:
            session.read(10)
            raise KeyError("the application's own failure")
    assert calls.count("StopAD") == 1 and not session.running
    with pytest.raises(oxausb.SessionError, match="ended"):
        session.read(10)
    with pytest.raises(oxausb.SessionError, match="ended"):
        session.stream(10)
    # the library is idle again: a new session starts (StartAD would give 6 otherwise)
    with card.session() as again:
        np.testing.assert_array_equal(again.read(10), counter_samples(0, 10))


def test_a_second_session_is_refused_without_calling_start(
    card: oxausb.Card, library: oxausb.Library, calls: Calls, monkeypatch: pytest.MonkeyPatch
) -> None:
    reloaded = oxausb.load(library.path)  # the same file loaded again: the same library
    reloaded_calls = Calls(reloaded, monkeypatch)
    card.configure(rate=204800)
    with card.session() as session:
        for attempt in (card.session(), oxausb.Card(library).session(),
                        oxausb.Card(reloaded).session()):
            with pytest.raises(oxausb.SessionError, match="already running"):
                attempt.__enter__()
        session.read(10)
    assert calls.count("StartAD") == 1 and calls.count("StopAD") == 1
    assert reloaded_calls.count("StartAD") == 0


@pytest.mark.parametrize("code", [2, 3, 5])
def test_start_failures_end_the_session_that_exists(
    card: oxausb.Card, calls: Calls, code: int
) -> None:
    real_start = card.library.functions["StartAD"]
    calls.replace("StartAD", lambda: (real_start(), code)[1])
    with pytest.raises(oxausb.TransferError) as raised:
        with card.session():
            pytest.fail("the block must not run")
    assert raised.value.code == code and raised.value.function == "StartAD"
    assert calls.names[-2:] == ["StartAD", "StopAD"]


def test_start_code_6_is_a_session_the_package_did_not_start(
    card: oxausb.Card, calls: Calls
) -> None:
    calls.replace("StartAD", lambda: 6)
    with pytest.raises(oxausb.SessionError) as raised:
        card.session().__enter__()
    assert raised.value.code == 6 and calls.count("StopAD") == 0


@pytest.mark.parametrize(
    "use",
    [
        lambda card: card.info(),
        lambda card: card.calibration,
        lambda card: card.configure(rate=10240),
        lambda card: card.configure_raw(799, 0, 1, 1),
        lambda card: card.read_once(10),
    ],
)
def test_card_commands_are_refused_during_a_session(card: oxausb.Card, calls: Calls, use) -> None:
    card.configure(rate=10240)
    with card.session():
        before = len(calls.names)
        with pytest.raises(oxausb.SessionError, match="while a session runs"):
            use(card)
        assert len(calls.names) == before


def test_reads_before_the_start_and_a_restart_are_refused(card: oxausb.Card) -> None:
    session = card.session()
    with pytest.raises(oxausb.SessionError, match="not started"):
        session.read(10)
    with session:
        pass
    with pytest.raises(oxausb.SessionError, match="starts once"):
        session.start()


def test_stop_failure_is_raised_when_nothing_else_is(card: oxausb.Card, calls: Calls) -> None:
    real_stop = card.library.functions["StopAD"]
    calls.replace("StopAD", lambda: (real_stop(), 5)[1])
    with pytest.raises(oxausb.TransferError) as raised:
        with card.session():
            pass
    assert raised.value.function == "StopAD" and raised.value.code == 5
    with pytest.raises(ZeroDivisionError):  # the block's own exception is the one seen
        with card.session():
            1 / 0


def test_reads_from_two_threads_go_one_after_the_other_and_the_end_waits(
    card: oxausb.Card, calls: Calls
) -> None:
    real = card.library.functions["GetData"]
    inside, release = threading.Event(), threading.Event()
    active = []

    def slow_get_data(samples, count, status):
        active.append(1)
        assert len(active) == 1, "two GetData calls at once"
        if not inside.is_set():
            inside.set()
            release.wait(10)
        real(samples, count, status)
        active.pop()

    calls.replace("GetData", slow_get_data)
    card.configure(rate=204800)
    session = card.session().start()
    results, refused = {}, []

    def read(n: int) -> None:
        try:
            results[n] = session.read(10)
        except oxausb.SessionError as error:  # a read that comes after the end
            refused.append(str(error))

    readers = [threading.Thread(target=read, args=(n,)) for n in range(2)]
    readers[0].start()
    assert inside.wait(10)
    readers[1].start()
    closer = threading.Thread(target=session.close)
    time.sleep(0.1)
    closer.start()
    closer.join(0.2)
    assert closer.is_alive() and calls.count("StopAD") == 0  # StopAD waits for the reads
    release.set()
    for thread in readers + [closer]:
        thread.join(10)
    assert not session.running and calls.names[-1] == "StopAD"
    assert len(results) + len(refused) == 2 and 0 in results
    assert all("ended" in text for text in refused)
    np.testing.assert_array_equal(np.sort(np.concatenate(list(results.values()))),
                                  np.sort(counter_samples(0, 10 * len(results))))


def _read_only(out: np.ndarray) -> None:
    out.flags.writeable = False


CHANGES_LATER = [
    (_read_only, ValueError, "read-only"),
    (lambda out: out.resize(50, refcheck=False), ValueError, "room for 50"),
    (lambda out: setattr(out, "shape", (2, 50)), ValueError, "one-dimensional"),
    (lambda out: setattr(out, "dtype", np.int16), TypeError, "dtype uint16"),
]


@pytest.mark.parametrize("change, error, words", CHANGES_LATER)
def test_an_out_changed_after_use_is_refused(
    card: oxausb.Card, change, error, words, array_checks: str
) -> None:
    card.configure(rate=102400)
    out = np.empty(100, dtype=np.uint16)
    with card.session() as session:
        for _ in range(3):  # the array is known to the session by now
            session.read(100, out=out)
        change(out)
        with pytest.raises(error, match=words):
            session.read(100, out=out)
        np.testing.assert_array_equal(session.read(10), counter_samples(300, 10))


def test_an_out_given_other_memory_after_use_gets_the_block_there(
    card: oxausb.Card, array_checks: str
) -> None:
    # numpy frees the memory that an array owned when its `data` is set: the block goes to
    # the array's memory as it is at the read, never to the address it had before.
    card.configure(rate=102400)
    out = np.empty(100, dtype=np.uint16)
    other = np.zeros(100, dtype=np.uint16)
    with card.session() as session:
        for _ in range(3):
            session.read(100, out=out)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            out.data = other.data
        assert session.read(100, out=out) is out
    np.testing.assert_array_equal(other, counter_samples(300, 100))


def test_long_blocks_of_a_card_that_does_not_pace_are_read_directly(
    card: oxausb.Card, calls: Calls
) -> None:
    # 32767 samples at 102400 Hz are due in 0.32 s: the reader thread reads them until the
    # card has shown that it serves its samples at once.
    real = card.library.functions["GetData"]
    threads = []

    def get_data(samples, count, status):
        threads.append(threading.current_thread().name)
        real(samples, count, status)

    calls.replace("GetData", get_data)
    card.configure(rate=102400)
    out = np.empty(32767, dtype=np.uint16)
    with card.session() as session:
        for n in range(20):
            np.testing.assert_array_equal(session.read(32767, out=out),
                                          counter_samples(32767 * n, 32767))
    assert set(threads[:16]) == {"oxausb-reader"}
    assert set(threads[16:]) == {threading.current_thread().name}
