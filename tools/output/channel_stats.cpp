#include "output/channel_stats.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace oxatool {

ChannelStats::ChannelStats(const StreamInfo& info)
    : info_(info), lows_(info.scan_size(), 0xFFFF), highs_(info.scan_size(), 0),
      sums_(info.scan_size(), 0) {}

namespace {

// Minimum, maximum and sum of contiguous codes in lanes of fixed width, which
// the compiler turns into vector instructions. A lane's sum fits 32 bits up
// to 65536 * 16 samples, far more than a write brings (a few blocks of at most
// 32767).
void accumulate(const std::uint16_t* data, std::size_t count, std::uint16_t& low,
                std::uint16_t& high, std::uint64_t& sum) {
  constexpr std::size_t kLanes = 16;
  std::uint16_t lows[kLanes], highs[kLanes];
  std::uint32_t sums[kLanes] = {};
  std::fill(std::begin(lows), std::end(lows), low);
  std::fill(std::begin(highs), std::end(highs), high);
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const std::uint16_t v = data[i + k];
      lows[k] = lows[k] < v ? lows[k] : v;
      highs[k] = highs[k] > v ? highs[k] : v;
      sums[k] += v;
    }
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    low = std::min(low, lows[k]);
    high = std::max(high, highs[k]);
    sum += sums[k];
  }
  for (; i < count; ++i) {
    low = std::min(low, data[i]);
    high = std::max(high, data[i]);
    sum += data[i];
  }
}

} // namespace

void ChannelStats::write(std::span<const std::uint16_t> samples) {
  // In integers, over the whole block at once.
  const std::size_t n = info_.scan_size();
  const std::size_t scans = samples.size() / n;
  const std::uint16_t* data = samples.data();
  if (n == 1) {
    accumulate(data, scans, lows_[0], highs_[0], sums_[0]);
  } else {
    block_sums_.assign(n, 0);
    for (std::size_t s = 0; s < scans; ++s, data += n) {
      for (std::size_t c = 0; c < n; ++c) {
        lows_[c] = std::min(lows_[c], data[c]);
        highs_[c] = std::max(highs_[c], data[c]);
        block_sums_[c] += data[c];
      }
    }
    for (std::size_t c = 0; c < n; ++c) {
      sums_[c] += block_sums_[c];
    }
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
