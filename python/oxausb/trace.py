"""Traces that the library writes with OXAUSB_TRACE set (docs/trace-format.md).

    import oxausb.trace
    trace = oxausb.trace.read("/tmp/field.trace")
    print(trace.header.library_version, trace.header.variant)
    for record in trace:                    # named tuples, in the order the calls ended
        print(record.index, record.call, record.target, record.ok)
    samples = [block for block in trace.blocks()]   # each block a numpy array (uint16)

A damaged or truncated trace gives every record before the first bad one; iterating then
raises TraceDamaged, which names the offset of that record.
"""

from __future__ import annotations

import struct
import zlib
from pathlib import Path
from typing import BinaryIO, Iterator, NamedTuple, Optional, Union

import numpy as np

MAGIC = b"OXATRACE"
FORMAT_VERSION = 1
_HEADER_FIXED = struct.Struct("<8sHHIqBBBB")  # 28 bytes
_RECORD_FIXED = struct.Struct("<BBBBIIIQQQQIIIIIQ")  # 76 bytes
_MAX_PAYLOAD = 1 << 20

CALLS = {
    1: "SetupDiGetClassDevsA",
    2: "SetupDiEnumDeviceInterfaces",
    3: "SetupDiGetDeviceInterfaceDetailA",
    4: "SetupDiDestroyDeviceInfoList",
    5: "CreateFileA",
    6: "CloseHandle",
    7: "ReadFile",
    8: "WriteFile",
    9: "DeviceIoControl",
    10: "MessageBoxA",
}
TARGETS = {0: "", 1: "channel", 2: "PIPE00", 3: "PIPE01", 4: "PIPE02", 5: "unknown"}
VARIANTS = {1: "real card", 2: "simulated card (DLL)", 3: "simulated card (Linux)"}


class TraceDamaged(Exception):
    """The trace does not end with a complete record (or has no valid header)."""

    def __init__(self, path: str, offset: int, records: int, problem: str):
        super().__init__(f"{path}: {problem} at offset {offset} ({records} complete records before it)")
        self.offset = offset
        self.records = records
        self.problem = problem


class Header(NamedTuple):
    version: int
    pid: int
    start_utc_ns: int  # nanoseconds since 1970-01-01 UTC
    variant: str
    pointer_bits: int  # 32 or 64: the recording process's
    library_version: str


class Record(NamedTuple):
    index: int  # 0 for the first record
    offset: int  # of its length field in the file
    call: str  # "ReadFile", "DeviceIoControl", ...
    target: str  # "PIPE00" .. "PIPE02", "channel", "" (none), "unknown"
    ok: bool
    thread: int  # the system's thread id
    thread_number: int  # 1 for the first thread seen, 2 for the next, ...
    error: int  # GetLastError after a failed call, else 0
    start_ns: int  # since the trace began
    duration_ns: int
    result: int
    handle: int
    arg0: int
    arg1: int
    data_in: bytes
    data_out: bytes
    aux: bytes

    @property
    def is_block(self) -> bool:
        """A successful read of the sample pipe."""
        return self.call == "ReadFile" and self.target == "PIPE02" and self.ok and len(self.data_out) >= 2

    @property
    def samples(self) -> "np.ndarray":
        """The samples a block carried, as the card sent them (uint16)."""
        return np.frombuffer(self.data_out, dtype="<u2", count=len(self.data_out) // 2).astype(np.uint16)

    @property
    def status(self) -> Optional[str]:
        """The status byte ("H" .. "L") a read of the reply pipe returned, if any."""
        if self.call == "ReadFile" and self.target == "PIPE00" and self.ok and self.data_out:
            first = chr(self.data_out[0])
            return first if first in "HIJKL" else None
        return None


def _read_header(stream: BinaryIO, path: str) -> Header:
    fixed = stream.read(_HEADER_FIXED.size)
    if len(fixed) < _HEADER_FIXED.size:
        raise TraceDamaged(path, 0, 0, "the file is shorter than a trace header")
    magic, version, size, pid, start, variant, bits, text_size, _ = _HEADER_FIXED.unpack(fixed)
    if magic != MAGIC:
        raise TraceDamaged(path, 0, 0, "not a trace file (no OXATRACE at its start)")
    if version != FORMAT_VERSION:
        raise TraceDamaged(path, 0, 0, "a trace format version this reader does not know")
    if text_size > 64 or size != _HEADER_FIXED.size + text_size + 4:
        raise TraceDamaged(path, 0, 0, "the trace header's size is wrong")
    rest = stream.read(text_size + 4)
    if len(rest) < text_size + 4:
        raise TraceDamaged(path, 0, 0, "the file is shorter than a trace header")
    text, crc = rest[:text_size], struct.unpack("<I", rest[text_size:])[0]
    if zlib.crc32(fixed + text) != crc:
        raise TraceDamaged(path, 0, 0, "the trace header's checksum is wrong")
    return Header(version, pid, start, VARIANTS.get(variant, f"variant {variant}"), bits, text.decode("ascii", "replace"))


class Trace:
    """A trace file: its header, and its records one at a time (read as they are iterated)."""

    def __init__(self, path: Union[str, Path]):
        self.path = str(path)
        with open(self.path, "rb") as stream:
            self.header = _read_header(stream, self.path)
            self._records_at = stream.tell()

    def __iter__(self) -> Iterator[Record]:
        with open(self.path, "rb") as stream:
            stream.seek(self._records_at)
            offset = self._records_at
            index = 0
            while True:
                length_bytes = stream.read(4)
                if not length_bytes:
                    return
                problem = None
                if len(length_bytes) < 4:
                    problem = "the last record is cut short"
                else:
                    (payload_size,) = struct.unpack("<I", length_bytes)
                    if payload_size < _RECORD_FIXED.size or payload_size > _MAX_PAYLOAD:
                        problem = "a record's length is impossible"
                if problem is None:
                    body = stream.read(payload_size + 4)
                    if len(body) < payload_size + 4:
                        problem = "the last record is cut short"
                    elif zlib.crc32(length_bytes + body[:payload_size]) != struct.unpack("<I", body[payload_size:])[0]:
                        problem = "a record's checksum is wrong"
                if problem is None:
                    fields = _RECORD_FIXED.unpack_from(body)
                    kind, target, flags = fields[0], fields[1], fields[2]
                    in_size, out_size, aux_size = fields[13], fields[14], fields[15]
                    if (
                        in_size + out_size + aux_size != payload_size - _RECORD_FIXED.size
                        or kind not in CALLS
                        or target not in TARGETS
                    ):
                        problem = "a record's fields are inconsistent"
                if problem is not None:
                    raise TraceDamaged(self.path, offset, index, problem)
                at = _RECORD_FIXED.size
                yield Record(
                    index=index,
                    offset=offset,
                    call=CALLS[kind],
                    target=TARGETS[target],
                    ok=bool(flags & 1),
                    thread=fields[4],
                    thread_number=fields[5],
                    error=fields[6],
                    start_ns=fields[7],
                    duration_ns=fields[8],
                    result=fields[9],
                    handle=fields[10],
                    arg0=fields[11],
                    arg1=fields[12],
                    data_in=body[at : at + in_size],
                    data_out=body[at + in_size : at + in_size + out_size],
                    aux=body[at + in_size + out_size : at + in_size + out_size + aux_size],
                )
                offset += payload_size + 8
                index += 1

    def blocks(self) -> Iterator["np.ndarray"]:
        """The samples of every block (successful read of the sample pipe), in order."""
        for record in self:
            if record.is_block:
                yield record.samples

    def samples(self) -> "np.ndarray":
        """Every block's samples, one after the other."""
        parts = list(self.blocks())
        return np.concatenate(parts) if parts else np.zeros(0, dtype=np.uint16)


def read(path: Union[str, Path]) -> Trace:
    """Opens a trace; raises TraceDamaged at once when its header is bad."""
    return Trace(path)
