// Raw output: the codes as 16-bit little-endian words, scans one after the
// other, and a JSON sidecar FILE.json that says how to read them.
#pragma once

#include "sample_sink.h"

#include <fstream>
#include <string>

namespace oxatool {

class RawWriter : public SampleSink {
public:
  RawWriter(const std::string& path, const StreamInfo& info);
  void write(std::span<const std::uint16_t> samples) override;
  void finish(const RunSummary& summary) override;

  // The sidecar's text for a run.
  static std::string sidecar(const StreamInfo& info, const RunSummary& summary);

private:
  std::string path_;
  StreamInfo info_;
  std::ofstream out_;
};

} // namespace oxatool
