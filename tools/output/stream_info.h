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

// The name of each position in a scan: "ch<N>", and "ch<N>_2", "ch<N>_3", ...
// for a channel that a wrapping scan holds again (the CSV's columns, the
// plot's legend).
std::vector<std::string> channel_names(const StreamInfo& info);

// The scan's channels as runs of consecutive numbers: "ch0-ch31",
// "ch20-ch31, ch0-ch19", "ch5".
std::string channel_ranges(const StreamInfo& info);

// How an acquisition ended, one word each: the metadata's "ended_by".
// Early ends also set "stopped_by" (with a signal's or console event's name
// for a stop request).
enum class RunEnd {
  Running,      // "running": the run goes on (the metadata of a checkpoint)
  Complete,     // "complete": every planned sample, or the single-shot block
  StopRequest,  // the signal's name: a signal or a console event
  Stalled,      // "stall": the card stopped sending
  WriteError,   // "write error": an output could not be written
  ReaderClosed, // "closed pipe": the reader of a pipe went away
  CardError,    // "card error": GetData, GetDataOnce or StartAD failed
};

// How an acquisition ended; given to every output when it finishes.
struct RunSummary {
  std::uint64_t samples = 0;                  // delivered, all channels together
  std::vector<std::uint64_t> overflow_blocks; // blocks (from 0) that reported 102
  bool interrupted = false;                   // stopped early by a signal or the console
  std::string stop_reason;                    // what stopped it, e.g. "SIGTERM"; "" if nothing
  std::string start_time;                     // UTC, ISO 8601, taken at the start; "" if none
  int stop_result = -1;                       // StopAD's result; -1 when not called
  RunEnd end = RunEnd::Running;
  std::string end_reason; // the system's reason for a write error, the card's status, ...

  bool stalled() const { return end == RunEnd::Stalled; }
  // "complete", "SIGTERM", "stall", ...: the metadata's "ended_by".
  std::string ended_by() const;
};

} // namespace oxatool
