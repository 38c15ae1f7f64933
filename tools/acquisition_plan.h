// What an `acquire` command asks for, and the plan the tool derives from it:
// the set-up words, the block size, how many samples, which file format.
// Pure functions: nothing here talks to the card.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace oxatool {

inline constexpr double kBaseClockHz = 8192000.0;
inline constexpr double kMinRateHz = 125.0;
inline constexpr double kMaxRateHz = 204800.0;
inline constexpr unsigned kMaxBlock = 32767;
inline constexpr unsigned kDefaultBlock = 4096;
inline constexpr unsigned kChannelSlots = 32; // channel numbers 0 to 31
// The most samples (all channels together) one acquisition may ask for.
inline constexpr std::uint64_t kMaxTotalSamples = std::uint64_t{1} << 40;

enum class FileFormat { None, Csv, Raw, Wav };

// The options of `acquire`, as given on the command line.
struct AcquireOptions {
  unsigned channel = 0;
  unsigned channels = 1;
  unsigned gain = 1;
  std::optional<double> rate;
  std::optional<unsigned> first_word;
  std::optional<unsigned> second_word;
  bool once = false;
  std::optional<std::uint64_t> samples; // per channel
  std::optional<double> duration;       // seconds
  std::optional<unsigned> block;        // default: a quarter of a second, at most 4096
  std::string output;
  std::string format;
  std::string plot;
  bool codes = false;
  bool quiet = false;
};

struct AcquirePlan {
  std::uint16_t first_word = 0;
  std::uint32_t second_word = 0;
  double rate_hz = 0;         // what the first word gives
  unsigned scan_channels = 1; // channels in one scan
  std::uint64_t total_samples = 0;
  std::uint16_t block = 0; // samples per block, a whole number of scans
  FileFormat format = FileFormat::None;
  std::vector<std::string> notes; // things the user should know
};

// A request that cannot be carried out; the message is for the user.
struct PlanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The clock divisor word for a rate: round(8192000 / rate) - 1.
std::uint16_t first_word_for_rate(double rate_hz);
// The rate that a first word gives: 8192000 / (firstWord + 1).
double rate_for_first_word(std::uint16_t first_word);
// The format named by --format, or else by the output file's extension.
FileFormat file_format(const std::string& format, const std::string& path);
AcquirePlan make_plan(const AcquireOptions& options);

// The channel numbers of one scan from `first` upward; a scan that passes the
// card's last channel wraps to channel 0 (card_channels <= 0: 32 channels).
std::vector<int> scan_channel_numbers(unsigned first, unsigned count, int card_channels);

// The gain the card applies for `gain` given the card's own gain list (empty
// when unknown). The library codes 4 and 5, 8 and 10, 16 and 20 alike, so a
// card whose list holds the other one of a pair applies that one. Sets `note`
// when the card's list does not hold `gain`.
double effective_gain(unsigned gain, const std::vector<double>& card_gains, std::string* note);

} // namespace oxatool
