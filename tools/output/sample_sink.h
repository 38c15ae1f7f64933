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
// std::runtime_error (FileError for the system's) with a message for the user.
class SampleSink {
public:
  virtual ~SampleSink() = default;
  // The run is about to start (every output has been opened): write what a
  // reader needs to open the output before any sample arrives.
  virtual void begin() {}
  virtual void write(std::span<const std::uint16_t> samples) = 0;
  // Called at least once a second while the run goes on: bring headers up to
  // date, so that the output reads back whole however the process ends.
  virtual void checkpoint(const RunSummary& /*so_far*/) {}
  virtual void finish(const RunSummary& summary) = 0;
  // After write() threw: cuts the output back to whole scans where it can and
  // returns how many scans it holds; finish() is still called.
  virtual std::uint64_t keep_whole_scans() { return 0; }
  // Removes what the output created (another output could not be opened).
  virtual void discard() {}
  // After finish: something the user should know about the output, or "".
  virtual std::string note() const { return {}; }
  // After finish: something wrong with the output that even --quiet shows, or "".
  virtual std::string warning() const { return {}; }
};

using SinkList = std::vector<std::unique_ptr<SampleSink>>;

} // namespace oxatool
