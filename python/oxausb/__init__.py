"""oxausb: acquire from the OXAUSB USB A/D card into numpy arrays.

    import oxausb
    card = oxausb.Card()
    card.configure(rate=10240, channels=4, gain=1)
    with card.session() as s:
        volts = s.read_volts(1024)    # (scans, channels) float64, at the gain applied
"""

from __future__ import annotations

from typing import Any

from ._buffers import MAX_BLOCK
from ._library import EXPORTS, CardStruct, Export, Library, load
from ._records import CardInfo, Configuration
from .card import ACCEPTED_GAINS, Card, SetupWarning
from .convert import to_volts
from .errors import (
    CardError,
    NoCardError,
    OverflowWarning,
    SessionError,
    SettingError,
    TransferError,
    UnsupportedCardError,
)
from .session import Session, Stream, end_session

from ._version import __version__

__all__ = [
    "ACCEPTED_GAINS",
    "Card",
    "CardError",
    "CardInfo",
    "CardStruct",
    "Configuration",
    "EXPORTS",
    "Export",
    "Library",
    "MAX_BLOCK",
    "NoCardError",
    "OverflowWarning",
    "Session",
    "SessionError",
    "SettingError",
    "SetupWarning",
    "Stream",
    "TransferError",
    "UnsupportedCardError",
    "end_session",
    "load",
    "to_volts",
]


def __getattr__(name: str) -> Any:
    # oxausb.hdf5 needs h5py, so it is imported only when it is asked for.
    if name == "hdf5":
        import importlib

        return importlib.import_module(".hdf5", __name__)
    raise AttributeError(f"module 'oxausb' has no attribute {name!r}")
