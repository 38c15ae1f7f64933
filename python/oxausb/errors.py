"""The exceptions and the warning of the package, and the library's codes in words."""

from __future__ import annotations

from typing import Optional

# Check_Card's results other than 0.
CHECK_TEXTS = {
    256: "a card answers, but its identity is not supported",
    257: "no card found (its reply pipe did not open)",
    258: "the card's control channel did not open",
    259: "reading the card's identity failed",
}

# The one-byte result codes of the other functions.
RESULT_TEXTS = {
    2: "a pipe could not be opened (no card found, or its pipe did not open)",
    3: "the card's control channel could not be opened",
    4: "the read request failed (or no session is running)",
    5: "writing a command to the card failed",
    6: "reading from the card failed",
    7: "an argument is out of range",
    8: "the gain is not accepted by the library",
    102: "the card's FIFO overflowed: samples were lost before this block",
}


def describe(code: int) -> str:
    """The meaning of a result code (or of a Check_Card result) in words."""
    text = CHECK_TEXTS.get(code) or RESULT_TEXTS.get(code)
    return text if text is not None else "unknown result code"


class CardError(Exception):
    """The library reported a failure. `code` is its result code, `function` the call."""

    def __init__(self, message: str, code: Optional[int] = None, function: Optional[str] = None):
        super().__init__(message)
        self.code = code
        self.function = function

    @classmethod
    def from_code(cls, function: str, code: int, what: str = "") -> "CardError":
        detail = f"{function} returned {code}: {describe(code)}"
        return cls(f"{what}: {detail}" if what else detail, code=code, function=function)


class UnsupportedCardError(CardError):
    """A card answers, but its identity is not one that the library supports (256)."""


class NoCardError(CardError):
    """No card was found (Check_Card 257)."""


class TransferError(CardError):
    """A pipe, the control channel, a command or a read failed (codes 2 to 6)."""


class SettingError(CardError, ValueError):
    """A setting that the library refuses (codes 7 and 8) or that the package refuses first."""


class SessionError(CardError, RuntimeError):
    """The session is used in a way that cannot work: a second one, or a read after its end."""


class OverflowWarning(UserWarning):
    """The card's FIFO overflowed: samples were lost before the block that reports it."""


def check_error(code: int) -> CardError:
    """The exception for a Check_Card result other than 0."""
    text = f"Check_Card returned {code}: {describe(code)}"
    if code == 256:
        return UnsupportedCardError(text, code=code, function="Check_Card")
    if code == 257:
        return NoCardError(text, code=code, function="Check_Card")
    return CardError(text, code=code, function="Check_Card")


def result_error(function: str, code: int, what: str = "") -> CardError:
    """The exception for a one-byte result code other than 0 (and 102)."""
    if code in (7, 8):
        return SettingError.from_code(function, code, what)
    if function == "StartAD" and code == 6:
        return SessionError.from_code(function, code, what or "a session is already running")
    return TransferError.from_code(function, code, what)
