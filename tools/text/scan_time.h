// The time of a sample as CSV text: the sample's index over the rate, in
// seconds, with the digits that read back to the same double as
// index / rate. Most rates are the 8192000 Hz clock over a divisor whose odd
// part divides 125 (every rate the known models list): their times are exact
// decimals, written with integer arithmetic (several times faster than
// formatting a double); any other rate is written by std::to_chars.
#pragma once

#include <cstdint>

namespace oxatool {

class ScanTime {
public:
  explicit ScanTime(double rate_hz);
  // Writes the time of sample `index` at `at` (at most 32 characters); returns its end.
  char* put(char* at, std::uint64_t index) const;

private:
  double rate_hz_;
  std::uint64_t divisor_ = 0; // the clock's divisor, 0 when the times are not exact decimals
};

} // namespace oxatool
