"""One owner per library file: the session rule across Card objects, one call at a time."""

from __future__ import annotations

import threading

import numpy as np
import pytest

import oxausb
from conftest import Calls, counter_samples

COMMANDS = {
    "info": lambda card: card.info(),
    "calibration": lambda card: card.calibration,
    "configure": lambda card: card.configure(rate=10240),
    "configure_raw": lambda card: card.configure_raw(799, 0, 1, 1),
    "read_once": lambda card: card.read_once(1000),
}


@pytest.mark.parametrize("command", list(COMMANDS))
def test_a_second_card_keeps_the_session_rule(
    card: oxausb.Card, library: oxausb.Library, calls: Calls, command: str
) -> None:
    card.configure(rate=102400)
    with card.session() as session:
        first = session.read(1000)
        other = oxausb.Card(oxausb.load(library.path))  # made during the session, same file
        before = len(calls.names)
        with pytest.raises(oxausb.SessionError, match="while a session runs"):
            COMMANDS[command](other)
        assert len(calls.names) == before  # refused before any library call
        second = session.read(1000)  # the session goes on where it was
    np.testing.assert_array_equal(np.concatenate([first, second]), counter_samples(0, 2000))


def test_cards_share_what_was_sent(card: oxausb.Card, library: oxausb.Library) -> None:
    other = oxausb.Card(library)
    other.configure(rate=20480, channels=2)
    assert card.configuration is other.configuration
    with card.session() as session:  # the session knows the set-up made through `other`
        assert session.channels == (0, 1) and session.configuration.rate == 20480


def _read_once_in_threads(card: oxausb.Card, count: int, rounds: int) -> list:
    blocks: list = []
    failures: list = []

    def work() -> None:
        try:
            for _ in range(rounds):
                blocks.append(card.read_once(count))
        except BaseException as error:  # reported by the test
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not failures and not any(t.is_alive() for t in threads)
    return blocks


def test_two_threads_get_whole_single_shot_blocks_unpaced(card: oxausb.Card) -> None:
    card.configure(rate=204800, channels=3)
    blocks = _read_once_in_threads(card, 1000, 200)
    expected = counter_samples(0, 1000, 0, 3)
    assert len(blocks) == 400
    assert all(np.array_equal(block, expected) for block in blocks)


def test_two_threads_get_whole_single_shot_blocks_paced(child) -> None:
    # On the paced card a stop frame of one thread during the other's block stopped it.
    result = child(
        """
        blocks, failures = [], []
        card = oxausb.Card()
        card.configure(rate=204800)
        def work():
            try:
                for _ in range(10):
                    blocks.append(card.read_once(2048))
            except BaseException as error:
                failures.append(repr(error))
        threads = [threading.Thread(target=work) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join(60)
        expected = np.arange(2048) & 0x7FF
        emit(count=len(blocks), failures=failures, alive=any(t.is_alive() for t in threads),
             whole=all(np.array_equal(b, expected) for b in blocks))
        """,
        "waveform=counter",
    )
    assert result["failures"] == [] and not result["alive"]
    assert result["count"] == 20 and result["whole"]
