"""Just enough of the PE format to read a DLL's export table and its FileDescription.

The package decides from the DLL's version resource whether it is the simulated card,
and the tests check the function table against the export table of the built DLL.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

MACHINE_I386 = 0x014C
MACHINE_AMD64 = 0x8664
_RT_VERSION = 16


class PEFormatError(ValueError):
    """The file is not a PE image this module can read."""


@dataclass(frozen=True)
class _Section:
    virtual_address: int
    virtual_size: int
    raw_offset: int
    raw_size: int


@dataclass(frozen=True)
class PEImage:
    data: bytes
    machine: int
    directories: Tuple[Tuple[int, int], ...]  # (rva, size) of each data directory
    sections: Tuple[_Section, ...]

    def offset(self, rva: int) -> int:
        for section in self.sections:
            if section.virtual_address <= rva < section.virtual_address + max(
                section.virtual_size, section.raw_size
            ):
                offset = rva - section.virtual_address
                if offset >= section.raw_size:
                    break
                return section.raw_offset + offset
        raise PEFormatError(f"address 0x{rva:x} is in no section of the file")

    def u16(self, rva: int) -> int:
        return int(struct.unpack_from("<H", self.data, self.offset(rva))[0])

    def u32(self, rva: int) -> int:
        return int(struct.unpack_from("<I", self.data, self.offset(rva))[0])

    def c_string(self, rva: int) -> str:
        start = self.offset(rva)
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("ascii")


def parse(data: bytes) -> PEImage:
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise PEFormatError("not a PE image (no MZ header)")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise PEFormatError("not a PE image (no PE signature)")
    machine, section_count = struct.unpack_from("<HH", data, pe + 4)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    if magic == 0x10B:
        directory_count_at = optional + 92
    elif magic == 0x20B:
        directory_count_at = optional + 108
    else:
        raise PEFormatError(f"unknown optional header magic 0x{magic:x}")
    directory_count = struct.unpack_from("<I", data, directory_count_at)[0]
    directories = tuple(
        struct.unpack_from("<II", data, directory_count_at + 4 + 8 * i)
        for i in range(min(directory_count, 16))
    )
    sections = []
    table = optional + optional_size
    for i in range(section_count):
        vsize, vaddr, rsize, roffset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        sections.append(_Section(vaddr, vsize, roffset, rsize))
    return PEImage(data, machine, directories, tuple(sections))


def read_exports(data: bytes) -> Dict[str, int]:
    """The exported names of a DLL and their ordinals."""
    image = parse(data)
    rva, size = image.directories[0] if image.directories else (0, 0)
    if rva == 0 or size == 0:
        return {}
    base = image.u32(rva + 16)
    name_count = image.u32(rva + 24)
    names_rva = image.u32(rva + 32)
    ordinals_rva = image.u32(rva + 36)
    exports = {}
    for i in range(name_count):
        name = image.c_string(image.u32(names_rva + 4 * i))
        exports[name] = base + image.u16(ordinals_rva + 2 * i)
    return exports


def machine(data: bytes) -> int:
    return parse(data).machine


def _resource_entries(image: PEImage, root: int, directory: int) -> List[Tuple[int, int]]:
    named, numbered = struct.unpack_from("<HH", image.data, image.offset(root + directory) + 12)
    first = root + directory + 16
    return [
        struct.unpack_from("<II", image.data, image.offset(first + 8 * i))
        for i in range(named + numbered)
    ]


def _version_resource(image: PEImage) -> Optional[bytes]:
    root, size = image.directories[2] if len(image.directories) > 2 else (0, 0)
    if root == 0 or size == 0:
        return None
    for ident, target in _resource_entries(image, root, 0):
        if ident != _RT_VERSION or not target & 0x80000000:
            continue
        names = _resource_entries(image, root, target & 0x7FFFFFFF)
        if not names or not names[0][1] & 0x80000000:
            return None
        languages = _resource_entries(image, root, names[0][1] & 0x7FFFFFFF)
        if not languages or languages[0][1] & 0x80000000:
            return None
        data_rva, data_size = struct.unpack_from(
            "<II", image.data, image.offset(root + languages[0][1])
        )
        start = image.offset(data_rva)
        return image.data[start : start + data_size]
    return None


def _version_block(data: bytes, at: int) -> Tuple[str, int, int, int, int]:
    """One block of a version resource: key, block end, value offset, value length, type."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    if length < 6 or at + length > len(data):
        raise PEFormatError("damaged version resource")
    key_end = at + 6
    while key_end + 1 < at + length and data[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6 : key_end].decode("utf-16-le")
    value = (key_end + 2 + 3) & ~3
    return key, at + length, value, value_length, kind


def _children(data: bytes, start: int, end: int):
    at = (start + 3) & ~3
    while at + 6 <= end:
        block = _version_block(data, at)
        yield block
        at = (block[1] + 3) & ~3


def read_version_string(data: bytes, name: str) -> Optional[str]:
    """A string of the DLL's version resource (first string table), e.g. FileDescription."""
    resource = _version_resource(parse(data))
    if resource is None:
        return None
    key, end, value, value_length, _ = _version_block(resource, 0)
    if key != "VS_VERSION_INFO":
        raise PEFormatError("the version resource does not start with VS_VERSION_INFO")
    for child_key, child_end, child_value, _, _ in _children(resource, value + value_length, end):
        if child_key != "StringFileInfo":
            continue
        for _, table_end, table_value, _, _ in _children(resource, child_value, child_end):
            for string_key, _, string_value, string_length, _ in _children(
                resource, table_value, table_end
            ):
                if string_key == name:
                    text = resource[string_value : string_value + 2 * string_length]
                    return text.decode("utf-16-le").rstrip("\0")
    return None
