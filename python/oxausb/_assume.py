"""The tool's rules about the card, in Python: rates, scans, the gain the card applies.

The numbers and the gain pairs come from `_card_rules` (generated from the tool's header);
the notes are the tool's notes, word for word.
"""

from __future__ import annotations

import math
from decimal import Decimal
from typing import List, Optional, Sequence, Tuple

from ._card_rules import BASE_CLOCK_HZ, GAIN_PAIRS

CHANNEL_SLOTS = 32  # the channel numbers 0 to 31 the library accepts


def first_word_for_rate(rate: float) -> int:
    """The clock divisor word for a rate: round(8192000 / rate) - 1, as the tool sends it."""
    divisor = math.floor(BASE_CLOCK_HZ / rate + 0.5)
    return int(min(max(divisor, 1), 65536)) - 1


def rate_for_first_word(first_word: int) -> float:
    return BASE_CLOCK_HZ / (first_word + 1)


def scan_channels_of_second_word(word: int) -> Tuple[int, Optional[str]]:
    """The channels in one scan for a second word, and the tool's note when it is none."""
    low = word & 0xFFFF
    if 1 <= low <= CHANNEL_SLOTS:
        return low, None
    if low != 0:
        return 1, (f"second word {low} is not a channel count: the samples are written as "
                   "one channel")
    return 1, None


def scan_channel_numbers(first: int, count: int, card_channels: Optional[int]) -> Tuple[int, ...]:
    """The channel of each position in a scan: it wraps to 0 after the card's last channel."""
    slots = card_channels if card_channels and card_channels > 0 else CHANNEL_SLOTS
    return tuple((first + i) % slots for i in range(count))


def number_text(value: float) -> str:
    """A number as the tool writes it: the shortest of fixed or exponent form (C++ to_chars)."""
    if not math.isfinite(value):
        return "null"
    digits = Decimal(repr(float(value))).normalize()
    fixed = format(digits, "f")
    sign, numerals, exponent = digits.as_tuple()
    assert isinstance(exponent, int)
    mantissa = "".join(str(n) for n in numerals)
    power = exponent + len(mantissa) - 1
    scientific = ("-" if sign else "") + mantissa[0] + ("." + mantissa[1:] if mantissa[1:] else "")
    scientific += f"e{'-' if power < 0 else '+'}{abs(power):02d}"
    return scientific if len(scientific) < len(fixed) else fixed


def number_list(values: Sequence[float]) -> str:
    return ", ".join(number_text(v) for v in values)


def human_number(value: float) -> str:
    """Three decimals without trailing zeros, as the tool's notes write a rate."""
    text = f"{value:.3f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def effective_gain(gain: int, card_gains: Sequence[float]) -> Tuple[float, Optional[str]]:
    """The gain the card applies for `gain`, and the tool's note when its list lacks `gain`."""
    requested = float(gain)
    if not card_gains or requested in card_gains:
        return requested, None
    listed = number_list(card_gains)
    for first, second in GAIN_PAIRS:
        if gain not in (first, second):
            continue
        twin = second if gain == first else first
        if float(twin) in card_gains:
            return float(twin), (f"this card's gains are {listed}: gain {gain} has the code of "
                                 f"gain {twin}, which the card applies")
    return requested, f"gain {gain} is not one of this card's gains ({listed}): the card may refuse it"


def card_notes(first_channel: int, scan_channels: int, rate: float, card_channels: int,
               max_rate: float) -> List[str]:
    """The tool's notes about a scan and a rate that the card's descriptor does not allow."""
    notes = []
    if first_channel + scan_channels > card_channels:
        notes.append(f"this card has {card_channels} channels: the scan wraps to channel 0")
    if rate > max_rate:
        notes.append(f"this card's highest rate is {number_text(max_rate)} Hz")
    return notes


def rate_note(wanted: float, first_word: int) -> Optional[str]:
    got = rate_for_first_word(first_word)
    if abs(got - wanted) > 1e-9 * wanted:
        return (f"{human_number(wanted)} Hz does not divide the 8192000 Hz clock: using "
                f"{human_number(got)} Hz (first word {first_word})")
    return None
