"""Recording blocks, as they arrive, into an HDF5 file (needs h5py).

    with card.session() as s, oxausb.hdf5.Recording("run.h5", s) as recording:
        for block in s.stream(4096, max_blocks=100):
            recording.append(block)

The dataset (default "samples") is a (scans, channels) uint16 array of codes, chunked and
extendable. Its attributes are the members of the command-line tool's metadata, under the
tool's names and with the tool's meanings (see docs/metadata.md), plus `package_version`.
"""

from __future__ import annotations

import json
import os
from types import TracebackType
from typing import Optional, Type, Union

import numpy as np

try:
    import h5py
except ImportError as error:  # pragma: no cover - depends on the machine
    raise ImportError(
        "oxausb.hdf5 needs h5py (Debian: apt install python3-h5py; else pip install h5py)"
    ) from error

from ._card_rules import DEFAULT_FULL_SCALE_VOLTS, SUMMARY, ZERO_CODE
from .convert import volts_per_code
from .errors import CardError

from .session import Session

DEFAULT_CHUNK = 65536  # samples per chunk (128 KiB), rounded down to whole scans
ENCODING = "offset binary: code 32768 is 0 V"


def _package_version() -> str:
    from . import __version__

    return __version__


class Recording:
    """An HDF5 dataset of (scans, channels) codes that grows with each `append`.

    Blocks need not hold whole scans: the samples of a scan that a block leaves unfinished
    wait for the next block (and are dropped if none comes before `close`).
    """

    def __init__(
        self,
        path: Union[str, "os.PathLike[str]"],
        session: Session,
        dataset: str = "samples",
        chunk: int = DEFAULT_CHUNK,
        compression: Optional[str] = None,
        full_scale: float = DEFAULT_FULL_SCALE_VOLTS,
    ) -> None:
        if chunk < 1:
            raise ValueError(f"chunk must be at least 1 sample, not {chunk}")
        if not session.running:
            raise ValueError("start the session before recording it (with card.session() as s)")
        configuration = session.configuration
        if configuration is None:
            raise ValueError("configure the card (card.configure) before recording")
        width = len(configuration.channel_list)
        self._width = width
        self._session = session
        self._pending = np.empty(0, dtype=np.uint16)  # an unfinished scan
        self._path = os.fspath(path)
        self.scans = 0
        self._file = h5py.File(path, "w")
        try:
            self.dataset = self._file.create_dataset(
                dataset,
                shape=(0, width),
                maxshape=(None, width),
                dtype=np.uint16,
                chunks=(max(chunk // width, 1), width),
                compression=compression,
            )
            library = session.library
            info = session.info
            card = {"check": 0, "check_text": "a supported card answers", "supported": True,
                    "descriptor": info is not None,
                    "channel_count": info.channel_count if info else None}
            if info is not None:
                card.update(gains=list(info.gains), max_rate_hz=info.max_rate,
                            min_rate_hz=info.min_rate, rates_hz=list(info.rates),
                            base_clock_hz=info.base_clock)
            card["calibration"] = session.calibration
            assert session.started_at is not None
            started = session.started_at.isoformat(timespec="milliseconds")
            attributes = {
                "format": "hdf5",
                "encoding": ENCODING,
                "rate_hz": configuration.rate,
                "channel_rate_hz": configuration.channel_rate,
                "channel_count": width,
                "first_channel": configuration.channel_list[0],
                "channels": list(configuration.channel_list),
                "gain": configuration.applied_gain,
                "samples": 0,
                "samples_per_channel": 0,
                "calibration": session.calibration if session.calibration is not None else 1.0,
                "volts_per_code": volts_per_code(configuration.applied_gain, full_scale),
                "zero_code": ZERO_CODE,
                "overflows": 0,
                "interrupted": False,
                "file_format": "hdf5",
                "output": self._path,
                "values": "codes",
                "full_scale_volts": float(full_scale),
                "assumptions": SUMMARY,
                "start_time": started.replace("+00:00", "Z"),
                "mode": "continuous",
                "overflow_blocks": np.array([], dtype=np.int64),
                "stopped_by": "",
                "ended_by": "running",
                "end_reason": "",
                "stalled": False,
                "complete": False,
                "package_version": _package_version(),
                "library": json.dumps({"file": library.path,
                                       "variant": "simulated card" if library.simulated
                                       else "real card",
                                       "simulated": bool(library.simulated)}),
                "card": json.dumps(card),
                "set_up": json.dumps({"first_word": configuration.first_word,
                                      "second_word": configuration.second_word,
                                      "channel": configuration.channel,
                                      "gain": configuration.gain}),
            }
            for name, value in attributes.items():
                self.dataset.attrs[name] = value
        except BaseException:
            self._file.close()
            raise

    @property
    def samples(self) -> int:
        """Samples written, all channels together (whole scans only)."""
        return self.scans * self._width

    def append(self, block: np.ndarray) -> None:
        """Adds one block (1-D codes as read, or (scans, channels)) and makes it reach the file."""
        block = np.asarray(block)
        if block.dtype != np.uint16 or not (
            block.ndim == 1 or (block.ndim == 2 and block.shape[1] == self._width)
        ):
            raise TypeError(
                f"a block is uint16 codes, 1-D or (scans, {self._width}), not "
                f"{block.dtype} {block.shape}"
            )
        flat = block.reshape(-1)
        if self._pending.size:
            flat = np.concatenate([self._pending, flat])
        whole = flat.size - flat.size % self._width
        self._pending = flat[whole:].copy()
        scans = whole // self._width
        if scans:
            end = self.scans + scans
            self.dataset.resize((end, self._width))
            self.dataset[self.scans : end] = flat[:whole].reshape(scans, self._width)
            self.scans = end
        self._note_progress()
        self._file.flush()

    def _note_progress(self) -> None:
        attributes = self.dataset.attrs
        attributes["samples"] = self.samples
        attributes["samples_per_channel"] = self.scans
        attributes["overflows"] = self._session.overflows
        attributes["overflow_blocks"] = np.array(self._session.overflow_blocks, dtype=np.int64)

    def close(self, ended_by: str = "complete", end_reason: str = "") -> None:
        """Writes the final counts and closes the file.

        `ended_by` says, in the tool's words, what ended the recording: "complete", a stop
        request ("Ctrl-C", "SIGTERM"), "stall" (the card stopped sending: a TimeoutError),
        "card error", or the name of another exception; `end_reason` says more.
        """
        if self._file.id.valid:
            self._note_progress()
            attributes = self.dataset.attrs
            early = ended_by != "complete"
            attributes["interrupted"] = ended_by in ("Ctrl-C", "SIGTERM")
            attributes["stopped_by"] = ended_by if early else ""
            attributes["ended_by"] = ended_by
            attributes["end_reason"] = end_reason
            attributes["stalled"] = ended_by == "stall"
            attributes["complete"] = True
            # StopAD's result, or -1 while the session still runs (the tool's null)
            stop_code = self._session.stop_code
            attributes["stop_ad"] = stop_code if stop_code is not None else -1
            self._file.close()

    def __enter__(self) -> "Recording":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if exc_type is None:
            self.close()
        elif issubclass(exc_type, KeyboardInterrupt):
            self.close("Ctrl-C")
        elif issubclass(exc_type, SystemExit):
            code = getattr(exc, "code", None)
            self.close("SIGTERM" if code == 128 + 15 else "exit", f"exit code {code}")
        elif issubclass(exc_type, TimeoutError):
            self.close("stall", str(exc))
        elif issubclass(exc_type, CardError):
            self.close("card error", str(exc))
        else:
            self.close(exc_type.__name__, str(exc))


__all__ = ["Recording", "DEFAULT_CHUNK"]
