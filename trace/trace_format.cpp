#include "trace/trace_format.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace oxatrace {

namespace {

// Slicing by eight: eight table lookups per eight bytes, for the short
// records and where the processor has no carry-less multiply.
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

// On the register (the complement of the CRC so far).
std::uint32_t CrcTable(const std::uint8_t* p, std::size_t size, std::uint32_t crc) {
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
  return crc;
}

#if defined(__x86_64__) || defined(__i386__)
#define OXATRACE_CRC_FOLD 1

// Folding with carry-less multiplies (Intel's "Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ", the bit-reflected constants of its
// appendix): 64 bytes per step, a block of samples in a few microseconds
// where the tables take tens. On the register, like CrcTable; `size` is at
// least 64 and a multiple of 16.
#define OXATRACE_FOLD_TARGET __attribute__((target("pclmul,sse2")))

// x times the constants k, added to the next 128 bits.
OXATRACE_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next),
                       _mm_clmulepi64_si128(x, k, 0x00));
}

// The next 16 bytes; with kCopy, also stored at `to`, which moves on.
template <bool kCopy>
OXATRACE_FOLD_TARGET inline __m128i Take(const std::uint8_t* at, std::uint8_t*& to) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (kCopy) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    to += 16;
  }
  return v;
}

// With kCopy, the bytes read are also stored at `to`: one pass over bytes
// that the recorder has in its cache.
template <bool kCopy>
OXATRACE_FOLD_TARGET std::uint32_t CrcFold(std::uint8_t* to, const std::uint8_t* p,
                                           std::size_t size, std::uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x1 = _mm_xor_si128(Take<kCopy>(p, to), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Take<kCopy>(p + 16, to);
  __m128i x3 = Take<kCopy>(p + 32, to);
  __m128i x4 = Take<kCopy>(p + 48, to);
  p += 64;
  size -= 64;
  while (size >= 64) {
    x1 = Fold(x1, k1k2, Take<kCopy>(p, to));
    x2 = Fold(x2, k1k2, Take<kCopy>(p + 16, to));
    x3 = Fold(x3, k1k2, Take<kCopy>(p + 32, to));
    x4 = Fold(x4, k1k2, Take<kCopy>(p + 48, to));
    p += 64;
    size -= 64;
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  while (size >= 16) {
    x1 = Fold(x1, k3k4, Take<kCopy>(p, to));
    p += 16;
    size -= 16;
  }
  // 128 bits to 64, then Barrett's reduction to 32.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00),
                     _mm_srli_si128(x1, 4));
  __m128i r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  r = _mm_clmulepi64_si128(_mm_and_si128(r, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, r);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

// Asked at the first call: the header's checksum may come from another
// file's static initialisation.
bool CanFold() {
  static const bool can = [] {
    __builtin_cpu_init(); // may run before the runtime's own initialisation
    return __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse2") != 0;
  }();
  return can;
}
#endif

} // namespace

std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  crc = ~crc;
#ifdef OXATRACE_CRC_FOLD
  if (size >= 64 && CanFold()) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = CrcFold<false>(nullptr, p, folded, crc);
    p += folded;
    size -= folded;
  }
#endif
  return ~CrcTable(p, size, crc);
}

std::uint32_t CopyCrc32(void* to, const void* from, std::size_t size, std::uint32_t crc) {
  auto* out = static_cast<std::uint8_t*>(to);
  const auto* p = static_cast<const std::uint8_t*>(from);
  crc = ~crc;
#ifdef OXATRACE_CRC_FOLD
  if (size >= 64 && CanFold()) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = CrcFold<true>(out, p, folded, crc);
    out += folded;
    p += folded;
    size -= folded;
  }
#endif
  if (size > 0) {
    std::memcpy(out, p, size);
  }
  return ~CrcTable(p, size, crc);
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
