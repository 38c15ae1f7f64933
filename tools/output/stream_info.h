// What every output is told about the stream it receives, and how the run
// ended.
#pragma once

#include "card/assumptions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxatool {

// One scan is one sample of each channel, in the order of `channels`;
// consecutive samples are 1 / rate_hz apart.
struct StreamInfo {
  double rate_hz = 0;        // the card's sampling rate, all channels together
  std::vector<int> channels; // channel number of each position in a scan
  double gain = 1;           // the gain the samples were taken with
  double calibration = 1;    // the card's calibration value (recorded, not applied)
  double full_scale_volts = assume::kDefaultFullScaleVolts;
  std::uint64_t planned_samples = 0; // all channels together; 0: until stopped

  std::size_t scan_size() const { return channels.size(); }
  double scan_period() const { return static_cast<double>(channels.size()) / rate_hz; }
  double channel_rate() const { return rate_hz / static_cast<double>(channels.size()); }
  double volts_per_code() const { return assume::volts_per_code(full_scale_volts, gain); }
  double volts(std::uint16_t code) const {
    return assume::code_to_volts(code, full_scale_volts, gain);
  }
};

// How an acquisition ended; given to every output when it finishes.
struct RunSummary {
  std::uint64_t samples = 0;                  // delivered, all channels together
  std::vector<std::uint64_t> overflow_blocks; // blocks (from 0) that reported 102
  bool interrupted = false;                   // stopped early by a signal or the console
  std::string stop_reason;                    // what stopped it, e.g. "SIGTERM"; "" if nothing
  std::string start_time;                     // UTC, ISO 8601, taken at the start; "" if none
  int stop_result = -1;                       // StopAD's result; -1 when not called
};

} // namespace oxatool
