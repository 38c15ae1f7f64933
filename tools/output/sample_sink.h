// The interface that every output of an acquisition implements.
#pragma once

#include "output/stream_info.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace oxatool {

// Receives the samples of one acquisition, always in whole scans, and is
// finished exactly once, also after an interruption. Failures throw
// std::runtime_error with a message for the user.
class SampleSink {
public:
  virtual ~SampleSink() = default;
  virtual void write(std::span<const std::uint16_t> samples) = 0;
  virtual void finish(const RunSummary& summary) = 0;
  // After finish: something the user should know about the output, or "".
  virtual std::string note() const { return {}; }
  // After finish: something wrong with the output that even --quiet shows, or "".
  virtual std::string warning() const { return {}; }
};

using SinkList = std::vector<std::unique_ptr<SampleSink>>;

} // namespace oxatool
