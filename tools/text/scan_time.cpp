#include "text/scan_time.h"

#include <charconv>
#include <cmath>

namespace oxatool {

namespace {

constexpr std::uint64_t kClockHz = 8192000;                   // 2^16 * 5^3
constexpr std::uint64_t kTenTo16 = 10'000'000'000'000'000ull; // kClockHz * 5^13
constexpr std::uint64_t kFractionScale = kTenTo16 / kClockHz;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

} // namespace

ScanTime::ScanTime(double rate_hz) : rate_hz_(rate_hz) {
  if (!(rate_hz > 0) || !std::isfinite(rate_hz)) {
    return;
  }
  const double divisor = std::round(static_cast<double>(kClockHz) / rate_hz);
  if (divisor < 1 || divisor > 65536) {
    return;
  }
  const auto d = static_cast<std::uint64_t>(divisor);
  std::uint64_t odd = d;
  while (odd % 2 == 0) {
    odd /= 2;
  }
  // The rate is then exact as a double, and index / rate the nearest double
  // to the exact decimal index * d / kClockHz.
  if (125 % odd == 0 && static_cast<double>(kClockHz) / static_cast<double>(d) == rate_hz) {
    divisor_ = d;
  }
}

char* ScanTime::put(char* at, std::uint64_t index) const {
  // Beyond 2^47 samples index * divisor could overflow; no run gets there.
  if (divisor_ == 0 || index >= (std::uint64_t{1} << 47)) {
    return std::to_chars(at, at + 32, static_cast<double>(index) / rate_hz_).ptr;
  }
  const std::uint64_t ticks = index * divisor_;
  at = std::to_chars(at, at + 20, ticks / kClockHz).ptr;
  std::uint64_t fraction = ticks % kClockHz * kFractionScale; // sixteen digits
  if (fraction == 0) {
    return at;
  }
  // All sixteen digits, as two independent halves of eight, two digits at a
  // time; then the trailing zeros are cut off.
  *at++ = '.';
  auto high = static_cast<std::uint32_t>(fraction / 100'000'000);
  auto low = static_cast<std::uint32_t>(fraction % 100'000'000);
  for (int i = 6; i >= 0; i -= 2) {
    const std::uint32_t high_pair = high % 100, low_pair = low % 100;
    high /= 100;
    low /= 100;
    at[i] = kDigitPairs[2 * high_pair];
    at[i + 1] = kDigitPairs[2 * high_pair + 1];
    at[8 + i] = kDigitPairs[2 * low_pair];
    at[8 + i + 1] = kDigitPairs[2 * low_pair + 1];
  }
  char* end = at + 16;
  while (end[-1] == '0') {
    --end;
  }
  return end;
}

} // namespace oxatool
