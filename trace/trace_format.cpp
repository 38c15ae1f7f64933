#include "trace/trace_format.h"

namespace oxatrace {

namespace {

// Slicing by eight: eight table lookups per eight bytes, so that a block of
// samples costs a few tens of microseconds rather than a few hundred.
struct CrcTables {
  std::uint32_t t[8][256];
  constexpr CrcTables() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) {
        t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
      }
    }
  }
};

constexpr CrcTables kTables;

} // namespace

std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  crc = ~crc;
  while (size >= 8) {
    const std::uint32_t lo = LoadLe32(p) ^ crc;
    const std::uint32_t hi = LoadLe32(p + 4);
    crc = kTables.t[7][lo & 0xFFu] ^ kTables.t[6][(lo >> 8) & 0xFFu] ^
          kTables.t[5][(lo >> 16) & 0xFFu] ^ kTables.t[4][lo >> 24] ^ kTables.t[3][hi & 0xFFu] ^
          kTables.t[2][(hi >> 8) & 0xFFu] ^ kTables.t[1][(hi >> 16) & 0xFFu] ^
          kTables.t[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) {
    crc = kTables.t[0][(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
  case Kind::GetClassDevs:
    return "SetupDiGetClassDevsA";
  case Kind::EnumInterfaces:
    return "SetupDiEnumDeviceInterfaces";
  case Kind::GetInterfaceDetail:
    return "SetupDiGetDeviceInterfaceDetailA";
  case Kind::DestroyInfoList:
    return "SetupDiDestroyDeviceInfoList";
  case Kind::Open:
    return "CreateFileA";
  case Kind::Close:
    return "CloseHandle";
  case Kind::Read:
    return "ReadFile";
  case Kind::Write:
    return "WriteFile";
  case Kind::Control:
    return "DeviceIoControl";
  case Kind::Message:
    return "MessageBoxA";
  }
  return "?";
}

std::string_view TargetName(Target target) {
  switch (target) {
  case Target::None:
    return "";
  case Target::Channel:
    return "channel";
  case Target::ReplyPipe:
    return "PIPE00";
  case Target::CommandPipe:
    return "PIPE01";
  case Target::DataPipe:
    return "PIPE02";
  case Target::Unknown:
    return "unknown";
  }
  return "?";
}

std::string_view VariantName(Variant variant) {
  switch (variant) {
  case Variant::RealCard:
    return "real card";
  case Variant::SimulatedDll:
    return "simulated card (DLL)";
  case Variant::Linux:
    return "simulated card (Linux)";
  }
  return "?";
}

} // namespace oxatrace
