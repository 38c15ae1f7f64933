// How the tool interprets the card's samples, and what every writer is told
// about the stream it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxatool {

// Samples are offset binary: code 32768 is 0 V, and the full scale is
// +-10 V divided by the gain.
inline constexpr int kZeroCode = 32768;
inline constexpr double kFullScaleVolts = 10.0;

inline double volts_per_code(double gain) {
  return kFullScaleVolts / (32768.0 * gain);
}
inline double code_to_volts(std::uint16_t code, double gain) {
  return (static_cast<int>(code) - kZeroCode) * kFullScaleVolts / (32768.0 * gain);
}

// The stream as the writers see it. One scan is one sample of each channel, in
// the order of `channels`; consecutive samples are 1 / rate_hz apart.
struct StreamInfo {
  double rate_hz = 0;        // the card's sampling rate, all channels together
  std::vector<int> channels; // channel number of each position in a scan
  double gain = 1;           // the gain the samples were taken with
  double calibration = 1;    // the card's calibration value (recorded, not applied)

  std::size_t scan_size() const { return channels.size(); }
  double scan_period() const { return static_cast<double>(channels.size()) / rate_hz; }
  double channel_rate() const { return rate_hz / static_cast<double>(channels.size()); }
};

// How an acquisition ended; given to every writer when it finishes.
struct RunSummary {
  std::uint64_t samples = 0;   // samples delivered, all channels together
  std::uint64_t overflows = 0; // blocks reported with a card FIFO overflow
  bool interrupted = false;    // stopped early by Ctrl-C
};

} // namespace oxatool
