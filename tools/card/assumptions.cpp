/*
 * Turns rates, channel counts and gains into what the card is assumed to take, and back. The
 * functions share no state; the two that judge their input return a usable value in every case and
 * explain an odd one through `note`, which may be null.
 */
#include "card/assumptions.h"

#include "text/json_text.h"

#include <algorithm>
#include <cmath>

namespace oxatool::assume {

namespace {
constexpr unsigned kChannelSlots = 32; // the channel numbers 0 to 31 the library accepts
}

std::uint16_t first_word_for_rate(double rate_hz) {
  const double divisor = std::round(kBaseClockHz / rate_hz);
  // The clamp holds the divisor to 1 to 65536, so the word fits 16 bits. 204800 Hz gives 40 and
  // word 39; 3000 Hz gives 2730.67, rounded to 2731, so word 2730 and a true rate of about 2999.63
  // Hz.
  return static_cast<std::uint16_t>(std::clamp(divisor, 1.0, 65536.0) - 1.0);
}

double rate_for_first_word(std::uint16_t first_word) {
  return kBaseClockHz / (static_cast<double>(first_word) + 1.0);
}

unsigned scan_channels_of_second_word(unsigned word, std::string* note) {
  const unsigned low = word & 0xFFFFu;
  if (low >= 1 && low <= kChannelSlots) {
    return low;
  }
  if (low != 0 && note != nullptr) {
    *note = "second word " + std::to_string(low) +
            " is not a channel count: the samples are written as one channel";
  }
  return 1;
}

std::vector<int> scan_channel_numbers(unsigned first, unsigned count, int card_channels) {
  const unsigned slots = card_channels > 0 ? static_cast<unsigned>(card_channels) : kChannelSlots;
  std::vector<int> numbers;
  for (unsigned i = 0; i < count; ++i) {
    // From channel 30, four channels over 32 slots give 30, 31, 0, 1.
    numbers.push_back(static_cast<int>((first + i) % slots));
  }
  return numbers;
}

double effective_gain(unsigned gain, const std::vector<double>& card_gains, std::string* note) {
  const auto requested = static_cast<double>(gain);
  if (card_gains.empty() ||
      std::find(card_gains.begin(), card_gains.end(), requested) != card_gains.end()) {
    return requested;
  }
  const std::string list = number_list(card_gains, ", ");
  for (const GainPair& pair : kGainPairs) {
    if (gain != pair.gain && gain != pair.twin) {
      continue;
    }
    // The match works from either side of a pair: gain 5 on a card listing 1, 2, 4 and 8 comes
    // back as 4.
    const unsigned twin = gain == pair.gain ? pair.twin : pair.gain;
    if (std::find(card_gains.begin(), card_gains.end(), static_cast<double>(twin)) !=
        card_gains.end()) {
      if (note != nullptr) {
        *note = "this card's gains are " + list + ": gain " + std::to_string(gain) +
                " has the code of gain " + std::to_string(twin) + ", which the card applies";
      }
      return static_cast<double>(twin);
    }
  }
  if (note != nullptr) {
    *note = "gain " + std::to_string(gain) + " is not one of this card's gains (" + list +
            "): the card may refuse it";
  }
  return requested;
}

} // namespace oxatool::assume
