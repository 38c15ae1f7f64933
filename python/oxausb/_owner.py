"""One owner per loaded library file: its call lock, its session, what it was told.

The library keeps one continuous session per process and takes no lock, so every `Card`
and `Session` on the same file goes through the one `LibraryOwner` of that file: its lock
lets one library call through at a time, and its `session` says whether a session runs.
"""

from __future__ import annotations

import os
import threading
import time
from typing import TYPE_CHECKING, Dict, List, Optional

if TYPE_CHECKING:
    from ._records import CardInfo, Configuration
    from .session import SessionCore

# How long the waits of the package sleep at a time, so that Ctrl-C is seen soon after it
# is pressed (on Windows a blocked lock or event wait does not see it at all).
WAIT_SLICE_S = 0.05


class LibraryOwner:
    """The package's state for one library file, shared by every object made on it."""

    def __init__(self, path: str) -> None:
        self.path = path
        # One library call at a time: the per-call functions, StartAD, GetData, StopAD.
        self.lock = threading.Lock()
        # The running or ending session; None when the library has none.
        self.session: Optional["SessionCore"] = None
        self.configuration: Optional["Configuration"] = None
        self.info: Optional["CardInfo"] = None
        self.info_read = False
        self.calibration: Optional[float] = None

    def __repr__(self) -> str:
        return f"<oxausb library owner {self.path!r}, session {self.session!r}>"


_owners: Dict[str, LibraryOwner] = {}
_owners_lock = threading.Lock()


def owner_for(path: str) -> LibraryOwner:
    """The owner of a library file: loading the same file twice gives the same library."""
    key = os.path.normcase(path)
    with _owners_lock:
        return _owners.setdefault(key, LibraryOwner(path))


def all_owners() -> List[LibraryOwner]:
    with _owners_lock:
        return list(_owners.values())


def wait_for(event: threading.Event, timeout: Optional[float] = None) -> bool:
    """Waits for `event` in short slices, so that KeyboardInterrupt gets through at once."""
    if timeout is None:
        while not event.wait(WAIT_SLICE_S):
            pass
        return True
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return event.is_set()
        if event.wait(min(left, WAIT_SLICE_S)):
            return True

