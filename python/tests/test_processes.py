"""Other simulated cards, each in a process of its own (the card is set up once per process)."""

from __future__ import annotations

import pytest


@pytest.mark.parametrize(
    "sim_card, error, code, words",
    [
        ("card=absent", "NoCardError", 257, "no card found"),
        ("identity=20", "UnsupportedCardError", 256, "identity is not supported"),
    ],
)
def test_check_failures_raise_typed_errors(child, sim_card, error, code, words) -> None:
    result = child(
        """
        try:
            oxausb.Card()
        except oxausb.CardError as failure:
            emit(type=type(failure).__name__, code=failure.code, text=str(failure))
        """,
        sim_card,
    )
    assert result["type"] == error and result["code"] == code
    assert words in result["text"] and str(code) in result["text"]


def test_a_model_without_descriptor(child) -> None:
    result = child(
        """
        card = oxausb.Card()
        info = card.info()
        card.configure(rate=204800, channels=2)
        with card.session() as s:
            block = s.read(100)
        emit(info=info is None, calibration=card.calibration, samples=len(block),
             session_info=s.info is None)
        """,
        "model=16,calibration=2.5,pacing=none",
    )
    assert result == {**result, "info": True, "calibration": 2.5, "samples": 100,
                      "session_info": True}


FIVE_GAINS = [1.0, 2.0, 4.0, 8.0, 16.0]
RATES_102400 = [102400.0, 51200.0, 25600.0, 20480.0, 12800.0, 10240.0, 5120.0, 2560.0, 2048.0,
                1280.0]
RATES_204800 = [204800.0, 128000.0, 102400.0, 51200.0, 25600.0, 20480.0, 12800.0, 10240.0,
                5120.0, 2560.0]


@pytest.mark.parametrize(
    "model, channels, gains, rates, max_rate",
    [(5, 16, FIVE_GAINS, RATES_204800, 204800.0),
     (9, 32, FIVE_GAINS, RATES_102400, 102400.0),
     (4, 16, FIVE_GAINS, RATES_102400, 204800.0)],  # model 4 reports more than its list
)
def test_five_gain_models(child, model, channels, gains, rates, max_rate) -> None:
    result = child(
        """
        info = oxausb.Card().info()
        emit(channels=info.channel_count, gains=list(info.gains), rates=list(info.rates),
             max_rate=info.max_rate, gain_count=info.gain_count)
        """,
        f"model={model}",
    )
    assert (result["channels"], result["gains"], result["rates"], result["max_rate"]) == (
        channels, gains, rates, max_rate)
    assert result["gain_count"] == 5


def test_fifo_overflow_is_counted_and_warned(child) -> None:
    # A paced card with a small FIFO, and a consumer that falls behind between two blocks.
    # Each block after the overflow leaves 2048 samples free in the FIFO: 200 ms at
    # 10240 Hz before it could overflow again, which a loaded machine still keeps to.
    result = child(
        """
        import time
        card = oxausb.Card()
        card.configure(rate=10240)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with card.session() as s:
                s.read(64)
                time.sleep(1.0)  # 10240 samples arrive meanwhile; the FIFO holds 4096
                blocks = [s.read(2048) for _ in range(3)]
        emit(overflows=s.overflows, warned=[type(w.message).__name__ for w in caught],
             lengths=[len(b) for b in blocks])
        """,
        "fifo=4096",
    )
    assert result["overflows"] == 1
    assert result["warned"] == ["OverflowWarning"]
    assert result["lengths"] == [2048, 2048, 2048]


def test_get_data_runs_without_the_gil(child) -> None:
    # On the paced card a block of 64 samples at 125 Hz takes about half a second. While
    # the reader waits in GetData, this thread keeps running Python code.
    result = child(
        """
        import time
        card = oxausb.Card()
        card.configure(rate=125)
        with card.session() as s:
            times = [time.monotonic()]
            stream = s.stream(64, max_blocks=1)
            while stream.reading:
                times.append(time.monotonic())
            blocks = list(stream)
        gaps = [b - a for a, b in zip(times, times[1:])]
        emit(waited=times[-1] - times[0], longest_gap=max(gaps), blocks=len(blocks))
        """,
        "",
    )
    # Holding the GIL would stop this thread for the whole wait in one gap.
    assert result["blocks"] == 1 and result["waited"] > 0.3
    assert result["longest_gap"] < result["waited"] / 2


def test_the_library_chosen_by_the_environment_is_used(child) -> None:
    result = child(
        """
        import os
        library = oxausb.Card().library
        emit(path=library.path, wanted=os.path.realpath(os.environ["OXAUSB_LIBRARY"]),
             simulated=library.simulated)
        """,
        "",
    )
    assert result["path"] == result["wanted"] and result["simulated"] is True


def test_the_background_reader_keeps_a_slow_consumer_from_overflowing(child) -> None:
    # The paced card makes 2048 samples every 10 ms and holds 160 ms in its FIFO; the
    # consumer needs 40 ms per block. Reading in its own loop it falls behind and loses
    # samples; with the reader thread draining the card into the queue it loses none.
    result = child(
        """
        import time
        card = oxausb.Card()
        card.configure(rate=204800)
        warnings.simplefilter("ignore", oxausb.OverflowWarning)
        # the reader first: an overflow not reported in a session is reported by the next
        with card.session() as s:
            for block in s.stream(2048, max_blocks=25, queue_blocks=32):
                time.sleep(0.04)
        streamed = s.overflows
        with card.session() as s:
            for block in s.blocks(2048, max_blocks=25):
                time.sleep(0.04)
        emit(plain=s.overflows, streamed=streamed)
        """,
        "fifo=32768",
    )
    assert result["plain"] >= 1
    assert result["streamed"] == 0
