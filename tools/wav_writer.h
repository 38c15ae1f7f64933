// WAV output: 16-bit PCM, one WAV channel per card channel, at the rate of
// each channel. The codes are stored as signed samples (code - 32768), so 0 is
// 0 V. The header's sizes are written when the file is finished; a file that
// cannot seek (a pipe) keeps streaming sizes (0xFFFFFFFF) instead.
#pragma once

#include "sample_sink.h"

#include <fstream>
#include <string>

namespace oxatool {

class WavWriter : public SampleSink {
public:
  WavWriter(const std::string& path, const StreamInfo& info);
  void write(std::span<const std::uint16_t> samples) override;
  void finish(const RunSummary& summary) override;
  std::string note() const override { return note_; }

private:
  void header(std::uint32_t data_bytes);

  std::string path_;
  StreamInfo info_;
  std::ofstream out_;
  std::uint64_t data_bytes_ = 0;
  bool seekable_ = true;
  std::string note_;
};

} // namespace oxatool
