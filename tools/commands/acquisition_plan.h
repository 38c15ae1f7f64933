// What an `acquire` command asks for, and the plan the tool derives from it:
// the set-up words, the block size, how many samples, which file format.
// Pure functions: nothing here talks to the card or opens a file.
#pragma once

#include "card/assumptions.h"
#include "output/file_formats.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace oxatool {

inline constexpr unsigned kMaxBlock = 32767;
inline constexpr unsigned kDefaultBlock = 4096;
inline constexpr unsigned kChannelSlots = 32; // channel numbers 0 to 31
inline constexpr double kDefaultRateHz = 10240.0;
// The most samples (all channels together) one acquisition may ask for.
inline constexpr std::uint64_t kMaxTotalSamples = std::uint64_t{1} << 40;

// The options of `acquire`, as given on the command line.
struct AcquireOptions {
  unsigned channel = 0;
  unsigned channels = 1;
  unsigned gain = 1;
  std::optional<double> rate;
  std::optional<unsigned> first_word;
  std::optional<unsigned> second_word;
  bool once = false;
  bool continuous = false;              // until stopped
  std::optional<std::uint64_t> samples; // per channel
  std::optional<double> duration;       // seconds
  std::optional<unsigned> block;        // default: a quarter of a second, at most 4096
  std::string output;                   // "-": standard output
  std::string format;
  std::string plot;
  std::string meta;
  double full_scale = assume::kDefaultFullScaleVolts;
  bool codes = false;
  bool quiet = false;
  std::string trace; // --trace: the run records a trace there
  double stall_timeout = 5.0;    // seconds a block may be late before the run ends as stalled
  bool strict = false;           // a closed pipe is an error (exit 3), not a quiet end
  bool fail_on_overflow = false; // a FIFO overflow ends with its own exit code
};

// The gains that Set_Card accepts.
inline constexpr unsigned kAcceptedGains[] = {1, 2, 4, 5, 8, 10, 16, 20, 50, 100, 200, 500, 1000};
// "1, 2, 4, ..., 1000".
std::string accepted_gains_text();

struct AcquirePlan {
  std::uint16_t first_word = 0;
  std::uint32_t second_word = 0;
  double rate_hz = 0;                 // what the first word gives
  unsigned scan_channels = 1;         // channels in one scan
  std::uint64_t total_samples = 0;    // 0: until stopped
  std::uint16_t block = 0;            // samples per block, a whole number of scans
  const FileFormat* format = nullptr; // null: no sample file
  std::vector<std::string> notes;     // things the user should know
};

// A request that cannot be carried out; the message is for the user.
struct PlanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The format named by --format, or else by the output file's extension.
const FileFormat& file_format(const std::string& format, const std::string& path);
AcquirePlan make_plan(const AcquireOptions& options);

} // namespace oxatool
