// CSV output: a header line "time_s,ch<N>,..." and one line per scan: the
// scan's time in seconds, then each channel's value in volts, or its raw code.
// A channel that a wrapping scan holds again is named ch<N>_2, ch<N>_3, ...
#pragma once

#include "sample_sink.h"

#include <fstream>
#include <string>

namespace oxatool {

class CsvWriter : public SampleSink {
public:
  CsvWriter(const std::string& path, const StreamInfo& info, bool codes);
  void write(std::span<const std::uint16_t> samples) override;
  void finish(const RunSummary& summary) override;

private:
  std::string path_;
  StreamInfo info_;
  bool codes_;
  std::ofstream out_;
  std::uint64_t scans_ = 0;
};

} // namespace oxatool
