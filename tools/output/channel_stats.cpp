#include "output/channel_stats.h"

#include <algorithm>
#include <cstdio>

namespace oxatool {

ChannelStats::ChannelStats(const StreamInfo& info)
    : info_(info), lows_(info.scan_size(), 0xFFFF), highs_(info.scan_size(), 0),
      sums_(info.scan_size(), 0) {}

void ChannelStats::write(std::span<const std::uint16_t> samples) {
  // In integers, one channel at a time over the block.
  const std::size_t n = info_.scan_size();
  const std::size_t scans = samples.size() / n;
  const std::uint16_t* data = samples.data();
  for (std::size_t c = 0; c < n; ++c) {
    std::uint16_t low = lows_[c], high = highs_[c];
    std::uint64_t sum = 0;
    if (n == 1) { // contiguous: the compiler vectorises this loop
      for (std::size_t s = 0; s < scans; ++s) {
        const std::uint16_t v = data[s];
        low = std::min(low, v);
        high = std::max(high, v);
        sum += v;
      }
    } else {
      for (std::size_t s = 0; s < scans; ++s) {
        const std::uint16_t v = data[s * n + c];
        low = std::min(low, v);
        high = std::max(high, v);
        sum += v;
      }
    }
    lows_[c] = low;
    highs_[c] = high;
    sums_[c] += sum;
  }
  scans_ += scans;
}

std::string ChannelStats::table() const {
  std::string text;
  if (scans_ == 0) {
    return text;
  }
  for (std::size_t c = 0; c < info_.scan_size(); ++c) {
    const double mean_code = static_cast<double>(sums_[c]) / static_cast<double>(scans_);
    const double mean = (mean_code - assume::kZeroCode) * info_.volts_per_code();
    char line[160];
    std::snprintf(line, sizeof line, "  ch%-3d min %+9.5f V   mean %+9.5f V   max %+9.5f V\n",
                  info_.channels[c], info_.volts(lows_[c]), mean, info_.volts(highs_[c]));
    text += line;
  }
  return text;
}

} // namespace oxatool
