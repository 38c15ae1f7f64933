// What one page sees: its view settings, and the frame built for it from the
// samples (trigger search, min/max per pixel column, measurements, spectrum).
// Pure functions over samples in memory; no threads, no card, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxatool::scope {

enum class ViewMode { Roll, Sweep };
enum class TriggerMode { Auto, Normal, Single };
enum class Window { Rectangular, Hann, Hamming, BlackmanHarris };

struct ViewSettings {
  ViewMode mode = ViewMode::Sweep;
  double seconds_per_division = 0.01; // the frame is ten divisions
  int columns = 800;                  // pixel columns of the plot
  // Trigger (sweep mode).
  int trigger_position = 0; // place in the scan of the channel that triggers
  bool rising = true;
  double level_volts = 0.0;
  double hysteresis_volts = 0.05;
  double pre_trigger = 0.5; // fraction of the frame before the trigger point
  TriggerMode trigger_mode = TriggerMode::Auto;
  bool fft = false;
  Window window = Window::Hann;
  bool paused = false;
  bool operator==(const ViewSettings&) const = default;
};

// Reads the settings a page sends as query parameters ("mode=roll", ...).
// Unknown names and bad values keep what `settings` holds.
void apply_setting(ViewSettings& settings, const std::string& name, const std::string& value);

// How samples are turned into volts.
struct Scale {
  double volts_per_code = 10.0 / 32768.0;
  int zero_code = 32768;
  double volts(double code) const { return (code - zero_code) * volts_per_code; }
  double code(double volts) const { return zero_code + volts / volts_per_code; }
};

struct Measurements {
  double min = 0, max = 0, mean = 0, rms = 0;
  std::optional<double> frequency; // Hz, from the edges found in the frame
  double peak_to_peak() const { return max - min; }
};

struct ChannelFrame {
  std::vector<std::uint16_t> low, high; // per column: the smallest and largest code
  Measurements measured;
  std::vector<float> spectrum_db; // per column: the largest magnitude (dBV) of its bins
};

struct Frame {
  std::uint64_t first_scan = 0; // the frame's first scan, counted from the session's start
  std::uint64_t scans = 0;
  double scans_per_column = 1; // scans / columns
  bool triggered = false;
  std::uint64_t trigger_scan = 0; // with `triggered`
  double spectrum_top_hz = 0;     // the spectrum runs from 0 to this
  std::vector<ChannelFrame> channels;
};

// Scans in a frame at this rate of scans per second (at least 2).
std::uint64_t frame_scans(const ViewSettings& view, double scan_rate);

// The last scan in [from, to) at which the channel at `position` crosses
// `level` with the edge asked for; `samples` holds whole scans from scan 0 of
// its own. The crossing must be armed first: the signal beyond the level by
// more than `hysteresis` on the other side.
std::optional<std::uint64_t> find_trigger(std::span<const std::uint16_t> samples,
                                          std::size_t scan_size, int position, bool rising,
                                          double level_code, double hysteresis_codes,
                                          std::uint64_t from, std::uint64_t to);

// Finds the edges of one channel as the samples arrive, block after block,
// so that each sample is examined once; whether the edge is armed carries
// over from one block to the next.
class TriggerScanner {
public:
  // Forgets the arming: new settings, a new session, or a gap in the samples.
  void reset() { armed_ = false; }
  // Appends the scans (counted from `first_scan`, the first of `samples`) at
  // which the edge fires.
  void scan(std::span<const std::uint16_t> samples, std::size_t scan_size, int position,
            bool rising, double level_code, double hysteresis_codes, std::uint64_t first_scan,
            std::vector<std::uint64_t>& found);

private:
  bool armed_ = false;
};

// Fills `frame.channels` from `samples`, the frame's scans: the smallest and
// largest code in each of `columns` columns (at most one per scan), the
// measurements and, when asked, the spectrum.
void fill_frame(Frame& frame, std::span<const std::uint16_t> samples, std::size_t scan_size,
                std::size_t columns, const ViewSettings& view, const Scale& scale,
                double scan_rate);

// Measurements of the channel at `position` over whole scans.
Measurements measure(std::span<const std::uint16_t> samples, std::size_t scan_size, int position,
                     const Scale& scale, double scan_rate, const ViewSettings& view,
                     bool is_trigger_channel);

// The magnitude spectrum of `volts` (its length a power of two) in dBV, bins 0 to n/2.
std::vector<float> spectrum_db(std::vector<double> volts, Window window);

// The frame as one JSON object on one line; each column list ("low",
// "high") is base64 of the codes as little-endian 16-bit words.
std::string frame_json(const Frame& frame, std::uint64_t session, double acquired_ms);

} // namespace oxatool::scope
