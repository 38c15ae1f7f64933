// Minimum, mean and maximum of each channel, for the summary of `acquire`.
#pragma once

#include "output/sample_sink.h"

#include <string>
#include <vector>

namespace oxatool {

class ChannelStats : public SampleSink {
public:
  explicit ChannelStats(const StreamInfo& info);
  void write(std::span<const std::uint16_t> samples) override;
  void finish(const RunSummary& /*summary*/) override {}
  // One line per channel: "  ch<N>  min ... V  mean ... V  max ... V".
  std::string table() const;

private:
  StreamInfo info_;
  std::vector<std::uint16_t> lows_, highs_;
  std::vector<std::uint64_t> sums_;
  std::vector<std::uint64_t> block_sums_;
  std::uint64_t scans_ = 0;
};

} // namespace oxatool
