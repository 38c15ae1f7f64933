/*
 * Turns the options of an acquisition into a plan in which every number fits the others. The order
 * matters: the first word gives the real rate, the second word or the channel count gives the scan
 * size, and these two decide the block and the total, against which the file format is then
 * checked. What cannot be done throws PlanError with a message for the user; what is merely
 * adjusted goes into the plan's notes.
 */
#include "commands/acquisition_plan.h"

#include "text/json_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>

namespace oxatool {

// A given name wins over the extension, and an unknown name throws instead of falling back to it.
// make_plan stores the address of the result, so the entry has to outlive the plan.
const FileFormat& file_format(const std::string& format, const std::string& path) {
  if (!format.empty()) {
    if (const FileFormat* named = find_file_format(format)) {
      return *named;
    }
    throw PlanError("unknown format '" + format + "': use " + file_format_names());
  }
  if (const FileFormat* found = file_format_for_path(path)) {
    return *found;
  }
  throw PlanError("cannot tell the format of " + output_name(path) +
                  (path == kStandardOutput ? "" : " from its extension") + ": use --format " +
                  file_format_names());
}

namespace {

// "csv or npy": the formats that --codes applies to.
std::string codes_formats() {
  std::string text;
  for (const FileFormat& format : file_formats()) {
    if (format.takes_codes) {
      text += (text.empty() ? "" : " or ") + format.name;
    }
  }
  return text;
}

} // namespace

std::string accepted_gains_text() {
  std::string text;
  for (unsigned gain : kAcceptedGains) {
    text += (text.empty() ? "" : ", ") + std::to_string(gain);
  }
  return text;
}

// With default options the rate is 10240 Hz, the block 2560 samples (a quarter second) and the
// total 10240 samples, one second of one channel.
AcquirePlan make_plan(const AcquireOptions& options) {
  AcquirePlan plan;
  if (std::find(std::begin(kAcceptedGains), std::end(kAcceptedGains), options.gain) ==
      std::end(kAcceptedGains)) {
    throw PlanError("--gain " + std::to_string(options.gain) +
                    " is not a gain the library accepts: " + accepted_gains_text());
  }
  if (!std::isfinite(options.stall_timeout) || options.stall_timeout <= 0) {
    throw PlanError("--stall-timeout must be a finite number of seconds greater than 0");
  }
  if (!options.plot.empty()) {
    // A dot counts only after the last slash: "out.d/plot" has no extension and passes, while
    // "plot." has an empty one and is refused. Case is ignored.
    const auto dot = options.plot.find_last_of('.');
    const auto slash = options.plot.find_last_of("/\\");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      std::string extension = options.plot.substr(dot + 1);
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (extension != "svg") {
        throw PlanError("--plot writes SVG: give it a file ending in .svg (not ." + extension +
                        ")");
      }
    }
  }
  if (options.first_word) {
    plan.first_word = static_cast<std::uint16_t>(*options.first_word);
  } else {
    const double wanted = options.rate.value_or(kDefaultRateHz);
    if (!std::isfinite(wanted) || wanted < assume::kMinRateHz || wanted > assume::kMaxRateHz) {
      throw PlanError("--rate must be a finite number from 125 to 204800 Hz");
    }
    plan.first_word = assume::first_word_for_rate(wanted);
    const double got = assume::rate_for_first_word(plan.first_word);
    // The tolerance is relative, so floating-point rounding alone causes no note. A wish for 10000
    // Hz does: it needs a divisor of 819.2, which no whole word gives.
    if (std::abs(got - wanted) > 1e-9 * wanted) {
      plan.notes.push_back(human_number(wanted) +
                           " Hz does not divide the 8192000 Hz clock: using " + human_number(got) +
                           " Hz (first word " + std::to_string(plan.first_word) + ")");
    }
  }
  // Taken from the word on both paths, so that the block, duration and total follow the real rate
  // and not the one asked for.
  plan.rate_hz = assume::rate_for_first_word(plan.first_word);

  if (options.second_word) {
    plan.second_word = *options.second_word;
    std::string note;
    plan.scan_channels = assume::scan_channels_of_second_word(*options.second_word, &note);
    if (!note.empty()) {
      plan.notes.push_back(note);
    }
  } else {
    plan.second_word = options.channels;
    plan.scan_channels = options.channels;
  }

  // Divides and multiplies everything below, so it must be at least 1; 64 bits keep the products
  // from wrapping.
  const std::uint64_t scan = plan.scan_channels;
  // Without --block, a block lasts at most a quarter of a second, so that a
  // stop request and the progress bar answer quickly also at low rates.
  const unsigned wanted = options.block.value_or(
      std::clamp(static_cast<unsigned>(plan.rate_hz / 4), 1u, kDefaultBlock));
  // Rounds down to whole scans but never below one: with 3 channels 4096 becomes 4095, and 2
  // becomes 3.
  std::uint64_t block = std::max<std::uint64_t>(wanted - wanted % scan, scan);
  // Only a block that the user asked for is worth a note; the default is rounded silently.
  if (options.block && block != wanted) {
    plan.notes.push_back("block of " + std::to_string(wanted) + " samples rounded to " +
                         std::to_string(block) + " (whole scans of " + std::to_string(scan) +
                         " channels)");
  }

  const std::uint64_t most_scans = kMaxTotalSamples / scan;
  const std::string too_many = "at most " + std::to_string(kMaxTotalSamples) + " samples in all (" +
                               std::to_string(most_scans) + " per channel with " +
                               std::to_string(scan) + (scan == 1 ? " channel)" : " channels)");
  // Stays 0 only for a continuous run, where a total of 0 means "until stopped". Each other branch
  // yields at least one scan.
  std::uint64_t scans = 0;
  if (options.continuous) {
    if (options.once || options.samples || options.duration) {
      throw PlanError(
          "--continuous runs until stopped: it takes no --once, --samples or --duration");
    }
  } else if (options.samples) {
    // Compared in scans, before the multiplication, so that a huge count cannot overflow the
    // total.
    if (*options.samples > most_scans) {
      throw PlanError("--samples is too large: " + too_many);
    }
    scans = std::max<std::uint64_t>(*options.samples, 1);
  } else if (options.duration) {
    const double duration = *options.duration;
    if (!std::isfinite(duration) || duration <= 0) {
      throw PlanError("--duration must be a finite number of seconds greater than 0");
    }
    // 2.5 s at 10240 Hz with 4 channels gives 6400 scans.
    const double wanted_scans = std::round(duration * plan.rate_hz / static_cast<double>(scan));
    // Tested as a double, because converting one that is out of range to an integer is undefined.
    // The negated form refuses NaN too.
    if (!(wanted_scans <= static_cast<double>(most_scans))) {
      throw PlanError("--duration is too long: " + too_many);
    }
    scans = std::max<std::uint64_t>(static_cast<std::uint64_t>(wanted_scans), 1);
  } else if (options.once) {
    scans = block / scan;
  } else {
    // One second, to the nearest scan: 10240 Hz with 3 channels gives 3413 scans, 10239 samples.
    scans = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(std::llround(plan.rate_hz / static_cast<double>(scan))), 1);
  }
  plan.total_samples = scans * scan;

  // The single block has to hold the whole request, so the total replaces the block size worked
  // out above. With 4 channels at most 8191 scans fit.
  if (options.once) {
    const std::uint64_t most = kMaxBlock / scan;
    if (plan.total_samples > kMaxBlock) {
      throw PlanError("--once reads one block of at most 32767 samples: at most " +
                      std::to_string(most) + " samples per channel with " + std::to_string(scan) +
                      " channels");
    }
    block = plan.total_samples;
  }
  plan.block = static_cast<std::uint16_t>(block);

  if (!options.output.empty()) {
    plan.format = &file_format(options.format, options.output);
  } else if (!options.format.empty()) {
    throw PlanError("--format needs --output FILE");
  }
  // The null test comes first, since without an output there is no format to ask.
  if (options.codes && (plan.format == nullptr || !plan.format->takes_codes)) {
    throw PlanError("--codes applies to " + codes_formats() + " output only");
  }
  // A max_samples of 0 stands for no limit. A continuous run has a total of 0 and passes.
  if (plan.format != nullptr && plan.format->max_samples != 0 &&
      plan.total_samples > plan.format->max_samples) {
    throw PlanError("a " + plan.format->name + " file holds at most " +
                    std::to_string(plan.format->max_samples) +
                    " samples: ask for fewer, or use raw");
  }
  if (!std::isfinite(options.full_scale) || options.full_scale <= 0) {
    throw PlanError("--full-scale must be a finite number of volts greater than 0");
  }
  return plan;
}

} // namespace oxatool
