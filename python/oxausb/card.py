"""The card: check, describe, set up, and acquire single blocks."""

from __future__ import annotations

import ctypes
import math
import threading
import warnings
from typing import Callable, Optional, TypeVar

import numpy as np

from . import _assume, errors
from ._buffers import MAX_BLOCK, block_buffer
from ._card_rules import MAX_RATE_HZ, MIN_RATE_HZ
from ._library import CardStruct, Library, default_library
from ._owner import LibraryOwner, wait_for
from ._records import CardInfo, Configuration
from .session import DIRECT_SECONDS, Session

CHANNEL_SLOTS = _assume.CHANNEL_SLOTS  # channel numbers 0 to 31
ACCEPTED_GAINS = (1, 2, 4, 5, 8, 10, 16, 20, 50, 100, 200, 500, 1000)
_LIST_ROOM = 10  # the library writes at most 10 doubles through each list
first_word_for_rate = _assume.first_word_for_rate
rate_for_first_word = _assume.rate_for_first_word

_T = TypeVar("_T")


class SetupWarning(UserWarning):
    """A set-up that the card will not take as asked (the tool's notes for the same set-up)."""


def _integer(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    return int(value)


def _check_integer(name: str, value: object, low: int, high: int) -> int:
    number = _integer(name, value)
    if not low <= number <= high:
        raise errors.SettingError(f"{name} must be from {low} to {high}, not {number}")
    return number


class Card:
    """The attached card. `Card()` calls Check_Card and raises when no supported card answers.

    Every `Card` on the same library file shares one owner: while a session of any of
    them runs, the card commands of all of them raise `SessionError`, and their library
    calls go one at a time.
    """

    def __init__(self, library: Optional[Library] = None) -> None:
        self.library: Library = library if library is not None else default_library()
        self._owner: LibraryOwner = self.library.owner
        self._functions = self.library.functions
        code = self._call("Check_Card", lambda: int(self._functions["Check_Card"]()), False)
        if code != 0:
            raise errors.check_error(code)

    def __repr__(self) -> str:
        return f"<oxausb.Card on {self.library!r}>"

    @property
    def configuration(self) -> Optional[Configuration]:
        """The set-up last sent to the card through this library (by any `Card`), or None."""
        return self._owner.configuration

    @property
    def last_info(self) -> Optional[CardInfo]:
        """The descriptor last read through this library (None before or without one)."""
        return self._owner.info

    @property
    def last_calibration(self) -> Optional[float]:
        """The calibration value last read through this library, or None."""
        return self._owner.calibration

    def _call(self, what: str, call: Callable[[], _T], refuse_in_session: bool = True) -> _T:
        # During a session the library's monitor thread is the only reader of the card's
        # replies; a command now would compete with it, or send frames into the run.
        owner = self._owner
        session = owner.session
        if refuse_in_session and session is not None:
            raise errors.SessionError(f"{what} is not possible while a session runs")
        if session is not None and session.late:
            # Its GetData holds the library until the card sends again, maybe never.
            raise errors.SessionError(
                f"{what} is not possible now: a block that timed out is still being read")
        with owner.lock:
            if refuse_in_session and owner.session is not None:
                raise errors.SessionError(f"{what} is not possible while a session runs")
            return call()

    def info(self) -> Optional[CardInfo]:
        """The model's descriptor, or None when the card gives none."""
        gains = (ctypes.c_double * _LIST_ROOM)()
        rates = (ctypes.c_double * _LIST_ROOM)()
        record = CardStruct()
        record.GainList = gains
        record.RateList = rates
        self._call("info()", lambda: self._functions["Get_CARDTYPEINFO"](ctypes.byref(record)))
        owner = self._owner
        owner.info_read = True
        owner.info = None
        if record.ChannelCount == -1:
            return None
        for name, count in (("GainCount", record.GainCount), ("RateCount", record.RateCount)):
            if not 0 <= count <= _LIST_ROOM:
                raise errors.CardError(f"Get_CARDTYPEINFO gave {name} {count}, not 0 to 10")
        owner.info = CardInfo(
            channel_count=record.ChannelCount,
            gains=tuple(gains[: record.GainCount]),
            rates=tuple(rates[: record.RateCount]),
            max_rate=record.MaxSampleRate,
            min_rate=record.MinSampleRate,
            base_clock=record.BaseClock,
            gain_count=record.GainCount,
            rate_count=record.RateCount,
            param_a=record.ParamA,
            param_b=record.ParamB,
            param_c=tuple(record.ParamC),
            param_d=record.ParamD,
            param_e=record.ParamE,
            param_f=record.ParamF,
            param_g=record.ParamG,
            param_h=record.ParamH,
            param_i=record.ParamI,
        )
        return owner.info

    @property
    def calibration(self) -> float:
        """The card's calibration value (1.0 when it holds none or cannot be asked)."""
        value = ctypes.c_double(0.0)
        self._call("reading the calibration",
                   lambda: self._functions["Get_CARD_PARA"](ctypes.byref(value)))
        self._owner.calibration = value.value
        return value.value

    def configure(
        self, rate: float = 10240.0, channels: int = 1, first_channel: int = 0, gain: int = 1
    ) -> float:
        """Sets rate (all channels together), scanned channels and gain; returns the rate set.

        As the command-line tool does: first word round(8192000 / rate) - 1, second word the
        number of channels. Where the tool notes that the card will not take the set-up as
        asked (a rate that does not divide the clock or is above the card's highest, a scan
        past the card's last channel, a gain the card's list lacks), a `SetupWarning` says
        the same; `configuration.applied_gain` is the gain the card applies.
        """
        if isinstance(rate, bool) or not isinstance(rate, (int, float, np.integer, np.floating)):
            raise TypeError(f"rate must be a number, not {type(rate).__name__}")
        if not (math.isfinite(rate) and MIN_RATE_HZ <= rate <= MAX_RATE_HZ):
            raise errors.SettingError(
                f"rate must be a finite number from 125 to 204800 Hz, not {rate}"
            )
        channels = _check_integer("channels", channels, 1, CHANNEL_SLOTS)
        first_channel = _check_integer("first_channel", first_channel, 0, CHANNEL_SLOTS - 1)
        gain = _integer("gain", gain)
        if gain not in ACCEPTED_GAINS:
            raise errors.SettingError(
                f"gain {gain} is not accepted; accepted gains: "
                + ", ".join(str(g) for g in ACCEPTED_GAINS)
            )
        first_word = first_word_for_rate(float(rate))
        note = _assume.rate_note(float(rate), first_word)
        self._configure(first_word, first_channel, channels, gain, [note] if note else [])
        return rate_for_first_word(first_word)

    def configure_raw(self, first_word: int, channel: int, second_word: int, gain: int) -> None:
        """Set_Card with its four arguments unchanged (only checked to fit their types)."""
        first_word = _check_integer("first_word", first_word, 0, 0xFFFF)
        channel = _check_integer("channel", channel, 0, 0xFFFFFFFF)
        second_word = _check_integer("second_word", second_word, 0, 0xFFFFFFFF)
        gain = _check_integer("gain", gain, 0, 0xFFFFFFFF)
        self._configure(first_word, channel, second_word, gain, [])

    def _configure(
        self, first_word: int, channel: int, second_word: int, gain: int, notes: list
    ) -> None:
        if self._owner.session is not None:
            raise errors.SessionError("configure is not possible while a session runs")
        if not self._owner.info_read:
            self.info()  # the card's channels and gains decide what it applies
        info = self._owner.info
        scanned, word_note = _assume.scan_channels_of_second_word(second_word)
        if word_note:
            notes.append(word_note)
        applied_gain = float(gain)
        rate = rate_for_first_word(first_word)
        if info is not None:
            applied_gain, gain_note = _assume.effective_gain(gain, info.gains)
            if gain_note:
                notes.append(gain_note)
            notes.extend(_assume.card_notes(channel, scanned, rate, info.channel_count,
                                            info.max_rate))
        code = self._call("configure", lambda: int(self._functions["Set_Card"](
            first_word, channel, second_word, gain)))
        if code != 0:
            what = {7: f"channel {channel}", 8: f"gain {gain}"}.get(code, "")
            raise errors.result_error("Set_Card", code, f"refused {what}" if what else "")
        self._owner.configuration = Configuration(
            first_word=first_word,
            channel=channel,
            second_word=second_word,
            gain=gain,
            rate=rate,
            channels=scanned,
            applied_gain=applied_gain,
            channel_list=_assume.scan_channel_numbers(
                channel, scanned, info.channel_count if info else None),
            notes=tuple(notes),
        )
        for note in notes:
            warnings.warn(SetupWarning(note), stacklevel=3)

    def read_once(self, count: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """One single-shot block (GetDataOnce: start, one block, stop) of `count` samples.

        `count` counts samples of all channels together (scan after scan). A block that
        takes longer than 50 ms at the configured rate is read in a helper thread while the
        caller waits, so that Ctrl-C gets through at once; the block's call then still ends
        (the next library call waits for it).
        """
        buffer, address = block_buffer(count, out)
        count = buffer.shape[0]
        status = ctypes.c_ubyte(0xEE)

        def once() -> None:
            self._functions["GetDataOnce"](address, count, ctypes.byref(status))

        configuration = self._owner.configuration
        rate = configuration.rate if configuration else MIN_RATE_HZ
        if count <= rate * DIRECT_SECONDS:
            self._call("read_once()", once)
        else:
            _run_aside(lambda: self._call("read_once()", once))
        if status.value != 0:
            raise errors.result_error("GetDataOnce", status.value)
        return buffer

    def session(self) -> Session:
        """A continuous session: `with card.session() as s:` starts it and always ends it."""
        return Session(self)


def _run_aside(call: Callable[[], None]) -> None:
    """Runs `call` in a thread of its own and waits for it, so that Ctrl-C gets through."""
    done = threading.Event()
    failure: list = []

    def run() -> None:
        try:
            call()
        except BaseException as error:  # raised in the caller
            failure.append(error)
        finally:
            done.set()

    threading.Thread(target=run, name="oxausb-call", daemon=True).start()
    wait_for(done)
    if failure:
        raise failure[0]


__all__ = ["ACCEPTED_GAINS", "Card", "CardInfo", "Configuration", "MAX_BLOCK", "SetupWarning"]
