#include "output/channel_stats.h"

#include <algorithm>
#include <cstdio>

namespace oxatool {

ChannelStats::ChannelStats(const StreamInfo& info)
    : info_(info), lows_(info.scan_size(), 0xFFFF), highs_(info.scan_size(), 0),
      sums_(info.scan_size(), 0.0) {}

void ChannelStats::write(std::span<const std::uint16_t> samples) {
  const std::size_t n = info_.scan_size();
  for (std::size_t at = 0; at + n <= samples.size(); at += n, ++scans_) {
    for (std::size_t c = 0; c < n; ++c) {
      lows_[c] = std::min(lows_[c], samples[at + c]);
      highs_[c] = std::max(highs_[c], samples[at + c]);
      sums_[c] += samples[at + c];
    }
  }
}

std::string ChannelStats::table() const {
  std::string text;
  if (scans_ == 0) {
    return text;
  }
  for (std::size_t c = 0; c < info_.scan_size(); ++c) {
    const double mean_code = sums_[c] / static_cast<double>(scans_);
    const double mean = (mean_code - assume::kZeroCode) * info_.volts_per_code();
    char line[160];
    std::snprintf(line, sizeof line, "  ch%-3d min %+9.5f V   mean %+9.5f V   max %+9.5f V\n",
                  info_.channels[c], info_.volts(lows_[c]), mean, info_.volts(highs_[c]));
    text += line;
  }
  return text;
}

} // namespace oxatool
