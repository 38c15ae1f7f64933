"""The card: check, describe, set up, and acquire single blocks."""

from __future__ import annotations

import ctypes
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Tuple

import numpy as np

from . import errors
from ._buffers import MAX_BLOCK, block_buffer
from ._library import CardStruct, Library, default_library

if TYPE_CHECKING:
    from .session import Session

BASE_CLOCK_HZ = 8192000.0
MIN_RATE_HZ = 125.0
MAX_RATE_HZ = 204800.0
CHANNEL_SLOTS = 32  # channel numbers 0 to 31
ACCEPTED_GAINS = (1, 2, 4, 5, 8, 10, 16, 20, 50, 100, 200, 500, 1000)
_LIST_ROOM = 10  # the library writes at most 10 doubles through each list


@dataclass(frozen=True)
class CardInfo:
    """What the card's model offers (the record of Get_CARDTYPEINFO)."""

    channel_count: int
    gains: Tuple[float, ...]
    rates: Tuple[float, ...]
    max_rate: float
    min_rate: float
    base_clock: int
    gain_count: int
    rate_count: int
    param_a: int
    param_b: int
    param_c: Tuple[int, ...]
    param_d: int
    param_e: int
    param_f: int
    param_g: int
    param_h: int
    param_i: int


@dataclass(frozen=True)
class Configuration:
    """The set-up last sent to the card, as the package understands it."""

    first_word: int
    channel: int
    second_word: int
    gain: int
    rate: float  # samples per second, all channels together
    channels: int  # channels in one scan


def first_word_for_rate(rate: float) -> int:
    """The clock divisor word for a rate: round(8192000 / rate) - 1, as the tool sends it."""
    divisor = math.floor(BASE_CLOCK_HZ / rate + 0.5)
    return int(min(max(divisor, 1), 65536)) - 1


def rate_for_first_word(first_word: int) -> float:
    return BASE_CLOCK_HZ / (first_word + 1)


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
    """The attached card. `Card()` calls Check_Card and raises when no supported card answers."""

    def __init__(self, library: Optional[Library] = None):
        self.library = library if library is not None else default_library()
        self._functions = self.library.functions
        self.configuration: Optional[Configuration] = None
        self._session: Optional["Session"] = None
        # The last descriptor and calibration read, for what a session records.
        self.last_info: Optional[CardInfo] = None
        self.last_calibration: Optional[float] = None
        self._info_read = False
        code = self._functions["Check_Card"]()
        if code != 0:
            raise errors.check_error(code)

    def __repr__(self) -> str:
        return f"<oxausb.Card on {self.library!r}>"

    def _not_in_session(self, what: str) -> None:
        # During a session the library's monitor thread is the only reader of the card's
        # replies; a command now would compete with it, or send frames into the run.
        if self._session is not None and self._session.running:
            raise errors.SessionError(f"{what} is not possible while a session runs")

    def info(self) -> Optional[CardInfo]:
        """The model's descriptor, or None when the card gives none."""
        self._not_in_session("info()")
        gains = (ctypes.c_double * _LIST_ROOM)()
        rates = (ctypes.c_double * _LIST_ROOM)()
        record = CardStruct()
        record.GainList = gains
        record.RateList = rates
        self._functions["Get_CARDTYPEINFO"](ctypes.byref(record))
        self._info_read = True
        self.last_info = None
        if record.ChannelCount == -1:
            return None
        for name, count in (("GainCount", record.GainCount), ("RateCount", record.RateCount)):
            if not 0 <= count <= _LIST_ROOM:
                raise errors.CardError(f"Get_CARDTYPEINFO gave {name} {count}, not 0 to 10")
        self.last_info = CardInfo(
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
        return self.last_info

    @property
    def calibration(self) -> float:
        """The card's calibration value (1.0 when it holds none or cannot be asked)."""
        self._not_in_session("reading the calibration")
        value = ctypes.c_double(0.0)
        self._functions["Get_CARD_PARA"](ctypes.byref(value))
        self.last_calibration = value.value
        return value.value

    def configure(
        self, rate: float = 10240.0, channels: int = 1, first_channel: int = 0, gain: int = 1
    ) -> float:
        """Sets rate (all channels together), scanned channels and gain; returns the rate set.

        As the command-line tool does: first word round(8192000 / rate) - 1, second word the
        number of channels.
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
        self.configure_raw(first_word, first_channel, channels, gain)
        return rate_for_first_word(first_word)

    def configure_raw(self, first_word: int, channel: int, second_word: int, gain: int) -> None:
        """Set_Card with its four arguments unchanged (only checked to fit their types)."""
        self._not_in_session("configure")
        first_word = _check_integer("first_word", first_word, 0, 0xFFFF)
        channel = _check_integer("channel", channel, 0, 0xFFFFFFFF)
        second_word = _check_integer("second_word", second_word, 0, 0xFFFFFFFF)
        gain = _check_integer("gain", gain, 0, 0xFFFFFFFF)
        code = self._functions["Set_Card"](first_word, channel, second_word, gain)
        if code != 0:
            what = {7: f"channel {channel}", 8: f"gain {gain}"}.get(code, "")
            raise errors.result_error("Set_Card", code, f"refused {what}" if what else "")
        scanned = second_word & 0xFFFF
        self.configuration = Configuration(
            first_word=first_word,
            channel=channel,
            second_word=second_word,
            gain=gain,
            rate=rate_for_first_word(first_word),
            channels=scanned if 1 <= scanned <= CHANNEL_SLOTS else 1,
        )

    def read_once(self, count: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """One single-shot block (GetDataOnce: start, one block, stop) of `count` samples."""
        self._not_in_session("read_once()")
        buffer, address = block_buffer(count, out)
        status = ctypes.c_ubyte(0xEE)
        self._functions["GetDataOnce"](address, count, ctypes.byref(status))
        if status.value != 0:
            raise errors.result_error("GetDataOnce", status.value)
        return buffer

    def session(self) -> "Session":
        """A continuous session: `with card.session() as s:` starts it and always ends it."""
        from .session import Session

        return Session(self)


__all__ = ["Card", "CardInfo", "Configuration", "MAX_BLOCK"]
