/*
 * Turns the user's options into numbers the card and the file writers can use, without touching
 * the card. make_plan works in a fixed order, since each result feeds the next: clock word and
 * true rate, channels per scan, block size, total, output format. It keeps block and total whole
 * multiples of the scan, throws PlanError for what cannot be done, and collects notes for what it
 * had to adjust. The last two functions adapt channel numbers and gain to the card once its facts
 * are known.
 */
#include "acquisition_plan.h"

#include "json_text.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace oxatool {

// The word is the clock divisor minus 1: 10240 Hz gives 8192000 / 10240 = 800, so 799. The clamp
// keeps the result within 0 to 65535 before the cast, whatever rate is passed.
std::uint16_t first_word_for_rate(double rate_hz) {
  const double divisor = std::round(kBaseClockHz / rate_hz);
  return static_cast<std::uint16_t>(std::clamp(divisor, 1.0, 65536.0) - 1.0);
}

// The inverse, giving the rate the card really runs at: 799 gives 10240 Hz and 65535 gives 125 Hz.
double rate_for_first_word(std::uint16_t first_word) {
  return kBaseClockHz / (static_cast<double>(first_word) + 1.0);
}

// A given format wins over the extension. Only the extension is put in lower case, so "run.CSV" is
// recognised while the format "CSV" is not.
FileFormat file_format(const std::string& format, const std::string& path) {
  std::string name = format;
  if (name.empty()) {
    const auto dot = path.find_last_of('.');
    name = dot == std::string::npos ? "" : path.substr(dot + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (name == "csv") {
    return FileFormat::Csv;
  }
  if (name == "raw" || name == "bin") {
    return FileFormat::Raw;
  }
  if (name == "wav") {
    return FileFormat::Wav;
  }
  if (format.empty()) {
    throw PlanError("cannot tell the format of '" + path +
                    "' from its extension: use --format csv, raw or wav");
  }
  throw PlanError("unknown format '" + format + "': use csv, raw or wav");
}

namespace {

// Derives the scan size that the rest of the plan divides by, so the result is at least 1. A word
// of 4 gives 4 channels; 40 gives 1 and a note.
unsigned channels_of_second_word(unsigned word, std::vector<std::string>& notes) {
  const unsigned low = word & 0xFFFFu;
  if (low >= 1 && low <= kChannelSlots) {
    return low;
  }
  if (low == 0) {
    return 1; // the simulated card scans one channel for 0
  }
  notes.push_back("second word " + std::to_string(low) +
                  " is not a channel count: the samples are written as one channel");
  return 1;
}

} // namespace

AcquirePlan make_plan(const AcquireOptions& options) {
  AcquirePlan plan;
  if (options.first_word) {
    plan.first_word = static_cast<std::uint16_t>(*options.first_word);
  } else {
    const double wanted = options.rate.value_or(10240.0);
    // Tested again here so that the limits hold without the command-line parser too; NaN needs its
    // own test because it passes both comparisons.
    if (!std::isfinite(wanted) || wanted < kMinRateHz || wanted > kMaxRateHz) {
      throw PlanError("--rate must be a finite number from 125 to 204800 Hz");
    }
    plan.first_word = first_word_for_rate(wanted);
    const double got = rate_for_first_word(plan.first_word);
    // The tolerance is relative and absorbs rounding in the division. 3000 Hz needs divisor
    // 2730.67, gets 2731 and so about 2999.6 Hz, which earns a note.
    if (std::abs(got - wanted) > 1e-9 * wanted) {
      plan.notes.push_back(human_number(wanted) +
                           " Hz does not divide the 8192000 Hz clock: using " + human_number(got) +
                           " Hz (first word " + std::to_string(plan.first_word) + ")");
    }
  }
  // From here on the rate the card gives is used, not the one asked for, so durations come out
  // right.
  plan.rate_hz = rate_for_first_word(plan.first_word);

  if (options.second_word) {
    plan.second_word = *options.second_word;
    plan.scan_channels = channels_of_second_word(*options.second_word, plan.notes);
  } else {
    plan.second_word = options.channels;
    plan.scan_channels = options.channels;
  }

  const std::uint64_t scan = plan.scan_channels;
  // Without --block, a block lasts at most a quarter of a second, so that
  // Ctrl-C and the progress bar answer quickly also at low rates.
  const unsigned wanted = options.block.value_or(
      std::clamp(static_cast<unsigned>(plan.rate_hz / 4), 1u, kDefaultBlock));
  // Rounds down to whole scans, but not below one: 2560 with 3 channels becomes 2559, and 2 with 4
  // channels becomes 4.
  std::uint64_t block = std::max<std::uint64_t>(wanted - wanted % scan, scan);
  // Only a block the user chose is worth a note; the default is rounded silently.
  if (options.block && block != wanted) {
    plan.notes.push_back("block of " + std::to_string(wanted) + " samples rounded to " +
                         std::to_string(block) + " (whole scans of " + std::to_string(scan) +
                         " channels)");
  }

  const std::uint64_t most_scans = kMaxTotalSamples / scan;
  const std::string too_many = "at most " + std::to_string(kMaxTotalSamples) + " samples in all (" +
                               std::to_string(most_scans) + " per channel with " +
                               std::to_string(scan) + (scan == 1 ? " channel)" : " channels)");
  std::uint64_t scans = 0;
  if (options.samples) {
    // Compared before multiplying, so scans * scan below stays within kMaxTotalSamples.
    if (*options.samples > most_scans) {
      throw PlanError("--samples is too large: " + too_many);
    }
    scans = *options.samples;
  } else if (options.duration) {
    const double duration = *options.duration;
    if (!std::isfinite(duration) || duration <= 0) {
      throw PlanError("--duration must be a finite number of seconds greater than 0");
    }
    const double wanted_scans = std::round(duration * plan.rate_hz / static_cast<double>(scan));
    // Written as a negated comparison so that NaN would be refused too. A huge duration is caught
    // here, before the cast to an integer, which is undefined for values out of range.
    if (!(wanted_scans <= static_cast<double>(most_scans))) {
      throw PlanError("--duration is too long: " + too_many);
    }
    scans = static_cast<std::uint64_t>(wanted_scans);
  } else if (options.once) {
    scans = block / scan;
  } else {
    // One second by default: 10240 Hz over 3 channels gives 3413 scans.
    scans = static_cast<std::uint64_t>(std::llround(plan.rate_hz / static_cast<double>(scan)));
  }
  // A very short duration can round to 0 scans; one is the least that is acquired.
  scans = std::max<std::uint64_t>(scans, 1);
  plan.total_samples = scans * scan;

  if (options.once) {
    const std::uint64_t most = kMaxBlock / scan;
    if (plan.total_samples > kMaxBlock) {
      throw PlanError("--once reads one block of at most 32767 samples: at most " +
                      std::to_string(most) + " samples per channel with " + std::to_string(scan) +
                      " channels");
    }
    // The single block is the whole run, which replaces the block size worked out above.
    block = plan.total_samples;
  }
  plan.block = static_cast<std::uint16_t>(block);

  if (!options.output.empty()) {
    plan.format = file_format(options.format, options.output);
  } else if (!options.format.empty()) {
    throw PlanError("--format needs --output FILE");
  }
  if (options.codes && plan.format != FileFormat::Csv) {
    throw PlanError("--codes applies to CSV output only");
  }
  // Two bytes per sample, and the file's 32-bit size field also counts 36 bytes of header, so
  // 2147483629 samples are the most that pass.
  if (plan.format == FileFormat::Wav && plan.total_samples * 2 > 0xFFFFFFFFull - 36) {
    throw PlanError("a WAV file holds at most 4 GiB of samples: ask for fewer, or use raw");
  }
  return plan;
}

// Numbers the channels in scan order, wrapping at the card's count: first 6, count 4 on 8 channels
// gives 6, 7, 0, 1. A count of 0 or less means it is not known, and kChannelSlots is used.
std::vector<int> scan_channel_numbers(unsigned first, unsigned count, int card_channels) {
  const unsigned slots = card_channels > 0 ? static_cast<unsigned>(card_channels) : kChannelSlots;
  std::vector<int> numbers;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned channel = first + i;
    numbers.push_back(static_cast<int>(channel % slots));
  }
  return numbers;
}

// Returns the gain to convert codes with. An empty list means the card's gains are unknown, and
// the request is taken as it is. On a card with 1, 2, 4 and 8, a request for 5 returns 4 with a
// note; 50 has no twin and comes back unchanged with a warning.
double effective_gain(unsigned gain, const std::vector<double>& card_gains, std::string* note) {
  const auto requested = static_cast<double>(gain);
  if (card_gains.empty() ||
      std::find(card_gains.begin(), card_gains.end(), requested) != card_gains.end()) {
    return requested;
  }
  // Gains the library sends with the same code.
  static const std::map<unsigned, unsigned> twin = {{4, 5},  {5, 4},   {8, 10},
                                                    {10, 8}, {16, 20}, {20, 16}};
  const std::string list = number_list(card_gains, ", ");
  const auto pair = twin.find(gain);
  if (pair != twin.end() && std::find(card_gains.begin(), card_gains.end(),
                                      static_cast<double>(pair->second)) != card_gains.end()) {
    if (note != nullptr) {
      *note = "this card's gains are " + list + ": gain " + std::to_string(gain) +
              " has the code of gain " + std::to_string(pair->second) + ", which the card applies";
    }
    return static_cast<double>(pair->second);
  }
  if (note != nullptr) {
    *note = "gain " + std::to_string(gain) + " is not one of this card's gains (" + list +
            "): the card may refuse it";
  }
  return requested;
}

} // namespace oxatool
