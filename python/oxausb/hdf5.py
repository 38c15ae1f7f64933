"""Recording blocks, as they arrive, into an HDF5 file (needs h5py).

    with card.session() as s, oxausb.hdf5.Recording("run.h5", s) as recording:
        for block in s.stream(4096, max_blocks=100):
            recording.append(block)

The dataset (default "samples") is one-dimensional uint16, chunked and extendable, in the
order the card sent the samples (scan after scan). Its attributes describe the acquisition.
"""

from __future__ import annotations

import os
from types import TracebackType
from typing import TYPE_CHECKING, Optional, Type, Union

import numpy as np

try:
    import h5py
except ImportError as error:  # pragma: no cover - depends on the machine
    raise ImportError(
        "oxausb.hdf5 needs h5py (Debian: apt install python3-h5py; else pip install h5py)"
    ) from error

from .card import CHANNEL_SLOTS
from .convert import ZERO_CODE

if TYPE_CHECKING:
    from .session import Session

DEFAULT_CHUNK = 65536  # samples per chunk: 128 KiB


def _scan_channels(first: int, count: int, card_channels: Optional[int]) -> list:
    slots = card_channels if card_channels and card_channels > 0 else CHANNEL_SLOTS
    return [(first + i) % slots for i in range(count)]


class Recording:
    """An HDF5 dataset that grows by one block per `append`."""

    def __init__(
        self,
        path: Union[str, os.PathLike],
        session: "Session",
        dataset: str = "samples",
        chunk: int = DEFAULT_CHUNK,
        compression: Optional[str] = None,
    ):
        if chunk < 1:
            raise ValueError(f"chunk must be at least 1 sample, not {chunk}")
        if not session.running:
            raise ValueError("start the session before recording it (with card.session() as s)")
        configuration = session.configuration
        if configuration is None:
            raise ValueError("configure the card (card.configure) before recording")
        info = session.info
        self._file = h5py.File(path, "w")
        try:
            self.dataset = self._file.create_dataset(
                dataset,
                shape=(0,),
                maxshape=(None,),
                dtype=np.uint16,
                chunks=(chunk,),
                compression=compression,
            )
            attributes = self.dataset.attrs
            attributes["rate_hz"] = configuration.rate
            attributes["channel_rate_hz"] = configuration.rate / configuration.channels
            attributes["channel_count"] = configuration.channels
            attributes["first_channel"] = configuration.channel
            attributes["channels"] = _scan_channels(
                configuration.channel, configuration.channels, info.channel_count if info else None
            )
            attributes["gain"] = configuration.gain
            attributes["first_word"] = configuration.first_word
            attributes["second_word"] = configuration.second_word
            attributes["calibration"] = session.calibration
            assert session.started_at is not None
            attributes["start_time_utc"] = session.started_at.isoformat().replace("+00:00", "Z")
            attributes["library"] = session.library.path
            attributes["simulated"] = bool(session.library.simulated)
            attributes["encoding"] = "offset binary: code 32768 is 0 V"
            attributes["zero_code"] = ZERO_CODE
            attributes["volts_per_code_at_gain_1"] = 10.0 / ZERO_CODE
            attributes["samples"] = 0
            attributes["overflows"] = 0
        except BaseException:
            self._file.close()
            raise
        self._session = session
        self.samples = 0

    def append(self, block: np.ndarray) -> None:
        """Adds one block at the end of the dataset and makes it reach the file."""
        block = np.asarray(block)
        if block.dtype != np.uint16 or block.ndim != 1:
            raise TypeError(f"a block is a 1-D uint16 array, not {block.dtype} {block.shape}")
        end = self.samples + block.shape[0]
        self.dataset.resize((end,))
        self.dataset[self.samples : end] = block
        self.samples = end
        self.dataset.attrs["samples"] = end
        self.dataset.attrs["overflows"] = self._session.overflows
        self._file.flush()

    def close(self) -> None:
        if self._file.id.valid:
            self.dataset.attrs["samples"] = self.samples
            self.dataset.attrs["overflows"] = self._session.overflows
            self._file.close()

    def __enter__(self) -> "Recording":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()
