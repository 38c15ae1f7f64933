"""What the package knows about the card and its set-up (shared by card and session)."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Tuple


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

    @property
    def channel_numbers(self) -> Tuple[int, ...]:
        """The card's channels, 0 to channel_count - 1."""
        return tuple(range(self.channel_count))


@dataclass(frozen=True)
class Configuration:
    """The set-up last sent to the card through this library, as the package understands it.

    `gain` is the gain sent to the library; `applied_gain` the gain the card applies (the
    library codes 4 and 5, 8 and 10, 16 and 20 alike, and the card applies the one its list
    holds). `channel_list` names the channel of each position in a scan; `notes` are the
    warnings the set-up gave (the tool's notes for the same set-up).
    """

    first_word: int
    channel: int
    second_word: int
    gain: int
    rate: float  # samples per second, all channels together
    channels: int  # channels in one scan
    applied_gain: float = 0.0
    channel_list: Tuple[int, ...] = ()
    notes: Tuple[str, ...] = field(default=())

    @property
    def channel_rate(self) -> float:
        """Scans per second: the rate of one channel."""
        return self.rate / self.channels
