// What the tool assumes about the card. The library hands the two set-up
// words to the card and the samples to the caller without examining them, so
// how the card reads the words and what a code means in volts are not known
// to it. Every such assumption of the tool is here, and only here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oxatool::assume {

// Assumption: the card divides a base clock of 8192000 Hz, the base clock
// that the descriptors of the known models give.
inline constexpr double kBaseClockHz = 8192000.0;
// Assumption: the card's rates lie between 125 Hz (the clock divided by
// 65536) and 204800 Hz (the fastest model).
inline constexpr double kMinRateHz = 125.0;
inline constexpr double kMaxRateHz = 204800.0;

// Assumption: the first set-up word is the clock divisor minus one, so the
// tool sends round(8192000 / rate) - 1 ...
std::uint16_t first_word_for_rate(double rate_hz);
// ... and a first word gives the rate 8192000 / (firstWord + 1).
double rate_for_first_word(std::uint16_t first_word);

// Assumption: the second set-up word is the number of channels a scan takes,
// from the first channel upward, 1 to 32; 0 scans one channel (as the
// simulated card does). Other values are not channel counts: the samples are
// then taken as one channel, and `note` says so.
unsigned scan_channels_of_second_word(unsigned word, std::string* note);

// Assumption: a scan that passes the card's last channel wraps to channel 0
// (card_channels <= 0: the 32 channel numbers the library accepts).
std::vector<int> scan_channel_numbers(unsigned first, unsigned count, int card_channels);

// Assumption: the library codes the gains 4 and 5, 8 and 10, 16 and 20
// alike, so a card whose list holds the other gain of such a pair applies
// that one. (The Python package's table is generated from this one.)
struct GainPair {
  unsigned gain;
  unsigned twin;
};
inline constexpr GainPair kGainPairs[] = {{4, 5}, {8, 10}, {16, 20}};
// Sets `note` when the card's list does not hold `gain`.
double effective_gain(unsigned gain, const std::vector<double>& card_gains, std::string* note);

// Assumption: samples are offset binary, code 32768 being 0 V ...
inline constexpr int kZeroCode = 32768;
// ... and the input range is +-full_scale volts divided by the gain,
// full_scale being 10 V unless --full-scale says otherwise.
inline constexpr double kDefaultFullScaleVolts = 10.0;

inline double volts_per_code(double full_scale_volts, double gain) {
  return full_scale_volts / (32768.0 * gain);
}
inline double code_to_volts(std::uint16_t code, double full_scale_volts, double gain) {
  return (static_cast<int>(code) - kZeroCode) * full_scale_volts / (32768.0 * gain);
}

// The assumptions in words, for --help and the metadata.
inline constexpr const char* kSummary =
    "assumes: the card divides an 8192000 Hz clock by firstWord + 1; the second word is the "
    "number of channels scanned; samples are offset binary (32768 is 0 V) over +-FULL-SCALE "
    "volts / gain (--full-scale, default 10 V)";

} // namespace oxatool::assume
