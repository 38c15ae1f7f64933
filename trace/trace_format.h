// The trace file: what the library's platform calls to the card and the user
// were, as recorded by platform/recording/ and read by trace_reader.h. The
// layout is described in docs/trace-format.md; this header is its one
// definition in code (the Python reader, python/oxausb/trace.py, follows the
// document).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oxatrace {

inline constexpr std::array<char, 8> kMagic = {'O', 'X', 'A', 'T', 'R', 'A', 'C', 'E'};
inline constexpr std::uint16_t kFormatVersion = 1;

// The file header: magic, then these fields, the library's version text and
// the CRC-32 of everything before it.
inline constexpr std::size_t kHeaderFixedSize = 28;
inline constexpr std::size_t kMaxVersionText = 64;

// One record: u32 payload length, the payload, u32 CRC-32 of the length and
// the payload. The payload is kRecordFixedSize bytes of fields and then its
// three byte sections (in, out, aux).
inline constexpr std::size_t kRecordFixedSize = 76;
inline constexpr std::size_t kFrameOverhead = 8;
// Far above any call's bytes (a block is at most 65534 bytes, a path a few
// hundred): a length beyond it is damage, not a record.
inline constexpr std::uint32_t kMaxPayload = 1u << 20;

enum class Variant : std::uint8_t {
  RealCard = 1,     // OXAUSB.dll over the real driver
  SimulatedDll = 2, // sim/OXAUSB.dll
  Linux = 3,        // liboxausb.so and the test programs, over the simulated card
};

enum class Kind : std::uint8_t {
  GetClassDevs = 1,       // SetupDiGetClassDevsA
  EnumInterfaces = 2,     // SetupDiEnumDeviceInterfaces
  GetInterfaceDetail = 3, // SetupDiGetDeviceInterfaceDetailA
  DestroyInfoList = 4,    // SetupDiDestroyDeviceInfoList
  // Named apart from the Win32 calls, some of which windows.h makes macros.
  Open = 5,     // CreateFileA
  Close = 6,    // CloseHandle, of files only
  Read = 7,     // ReadFile
  Write = 8,    // WriteFile
  Control = 9,  // DeviceIoControl
  Message = 10, // MessageBoxA
};
inline constexpr std::uint8_t kLastKind = 10;

// What a file handle or path leads to.
enum class Target : std::uint8_t {
  None = 0,        // not a file (discovery, message box)
  Channel = 1,     // the interface path itself: the ControlChannel or a discovery's probe
  ReplyPipe = 2,   // PIPE00
  CommandPipe = 3, // PIPE01
  DataPipe = 4,    // PIPE02
  Unknown = 5,     // a handle that the trace never saw opened
};
inline constexpr std::uint8_t kLastTarget = 5;

inline constexpr std::uint8_t kFlagOk = 0x01; // the call succeeded

// The driver's values that the trace shows by name.
inline constexpr std::uint32_t kControlReadCode = 0x8000200Cu;
inline constexpr std::uint32_t kControlWriteCode = 0x80002010u;
inline constexpr std::uint32_t kResetPipeCode = 0x00220008u;
inline constexpr std::uint32_t kSelectorSampleRead = 0x471u;
inline constexpr std::uint32_t kSelectorIdentity = 0x472u;

std::string_view KindName(Kind kind);
std::string_view TargetName(Target target);
std::string_view VariantName(Variant variant);

// CRC-32 (IEEE 802.3, as zlib's crc32), continued from `crc` (0 to start).
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);
// Copies `size` bytes from `from` to `to` (apart) and continues the CRC-32
// over them, in one pass.
std::uint32_t CopyCrc32(void* to, const void* from, std::size_t size, std::uint32_t crc = 0);

inline void StoreLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}
inline void StoreLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}
inline std::uint16_t LoadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(LoadLe32(p)) | static_cast<std::uint64_t>(LoadLe32(p + 4))
                                                       << 32;
}

// The fields of a record, as the recorder fills them and the reader gives them.
struct RecordFields {
  Kind kind = Kind::Open;
  Target target = Target::None;
  std::uint8_t flags = 0;
  std::uint32_t thread = 0;        // the system's thread id
  std::uint32_t threadOrdinal = 0; // 1 for the first thread seen, 2 for the next, ...
  std::uint32_t error = 0;         // GetLastError after a failed call, else 0
  std::uint64_t startNs = 0;       // since the trace began (monotonic clock)
  std::uint64_t durationNs = 0;
  std::uint64_t result = 0; // the handle or value returned
  std::uint64_t handle = 0; // the handle given
  std::uint32_t arg0 = 0;   // per kind, see docs/trace-format.md
  std::uint32_t arg1 = 0;
  bool ok() const { return (flags & kFlagOk) != 0; }
};

// Writes the fixed part of a record's payload (kRecordFixedSize bytes) with
// the three section sizes.
inline void EncodeFixed(std::uint8_t* p, const RecordFields& r, std::uint32_t inSize,
                        std::uint32_t outSize, std::uint32_t auxSize) {
  p[0] = static_cast<std::uint8_t>(r.kind);
  p[1] = static_cast<std::uint8_t>(r.target);
  p[2] = r.flags;
  p[3] = 0;
  StoreLe32(p + 4, r.thread);
  StoreLe32(p + 8, r.threadOrdinal);
  StoreLe32(p + 12, r.error);
  StoreLe64(p + 16, r.startNs);
  StoreLe64(p + 24, r.durationNs);
  StoreLe64(p + 32, r.result);
  StoreLe64(p + 40, r.handle);
  StoreLe32(p + 48, r.arg0);
  StoreLe32(p + 52, r.arg1);
  StoreLe32(p + 56, inSize);
  StoreLe32(p + 60, outSize);
  StoreLe32(p + 64, auxSize);
  StoreLe64(p + 68, 0); // reserved
}

} // namespace oxatrace
