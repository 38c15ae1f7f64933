/*
 * Declares the options of the acquire command and ties each to a field of AcquireOptions, which
 * CLI11 fills while parsing. Checks that concern one value or a pair of exclusive options are made
 * here; those that need several options together are left to make_plan. The command and the
 * options object must both outlive this call, because the bindings are references.
 */
#include "commands.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>

namespace oxatool {

namespace {

// CLI::PositiveNumber, with a message that names no huge bound; NaN and
// infinity are refused.
const CLI::Validator kPositive(
    [](std::string& text) {
      // A validator returns an empty string to accept. Comparing end with the start refuses text
      // without a number, and the test for the null refuses trailing text such as "5x".
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      return end != text.c_str() && *end == '\0' && std::isfinite(value) && value > 0
                 ? std::string()
                 : "value " + text + " is not a finite number greater than 0";
    },
    "POSITIVE");

// CLI::Range lets NaN through (every comparison with it is false).
const CLI::Validator kFinite(
    [](std::string& text) {
      // Refuses only text that reads completely as NaN or infinity, "1e999" included. Text that is
      // no number passes here and is left to the range check that follows.
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      return end != text.c_str() && *end == '\0' && !std::isfinite(value)
                 ? "value " + text + " is not a finite number"
                 : std::string();
    },
    "FINITE");

} // namespace

void add_acquire_options(CLI::App& command, AcquireOptions& o) {
  command.add_option("--channel", o.channel, "First channel of the scan (0-31)")
      ->capture_default_str();
  auto* channels = command
                       .add_option("--channels", o.channels,
                                   "Number of channels scanned from --channel upward (1-32)")
                       ->check(CLI::Range(1u, kChannelSlots))
                       ->capture_default_str();
  // Gain and channel have no check here: Set_Card decides, and setup_failure explains its codes 7
  // and 8.
  command.add_option("--gain", o.gain, "Gain factor, e.g. 1, 2, 5, 10, ... 1000")
      ->capture_default_str();
  auto* rate = command
                   .add_option("--rate", o.rate,
                               "Sampling rate in Hz, all channels together (125-204800; "
                               "default 10240); the card divides its 8192000 Hz clock")
                   ->check(kFinite)
                   ->check(CLI::Range(kMinRateHz, kMaxRateHz));
  // The raw word and --rate set the same value, so they exclude each other, whichever comes first
  // on the command line.
  command.add_option("--first-word", o.first_word, "Raw first set-up word (clock divisor - 1)")
      ->check(CLI::Range(0u, 65535u))
      ->excludes(rate);
  command.add_option("--second-word", o.second_word, "Raw second set-up word (channel count)")
      ->check(CLI::Range(0u, 65535u))
      ->excludes(channels);
  command.add_flag("--once", o.once,
                   "One single-shot block (GetDataOnce) instead of a continuous run");
  auto* samples = command.add_option("--samples", o.samples, "Samples per channel to acquire")
                      ->check(kPositive);
  // Exclusive with --samples; make_plan would otherwise let the sample count win silently.
  command
      .add_option("--duration", o.duration,
                  "Seconds to acquire (default: 1 s; with --once: one block)")
      ->check(kPositive)
      ->excludes(samples);
  // The number given need not be a multiple of the channel count; make_plan rounds it to whole
  // scans.
  command
      .add_option("--block", o.block,
                  "Samples per block, all channels together (1-32767; default: a quarter "
                  "second, at most 4096)")
      ->check(CLI::Range(1u, kMaxBlock));
  // The extension is examined in make_plan, which also accepts .bin as raw, a name that --format
  // does not take.
  command.add_option("-o,--output", o.output, "Output file (.csv, .raw, .wav)");
  command.add_option("--format", o.format, "Output format (default: from the file's extension)")
      ->check(CLI::IsMember({"csv", "raw", "wav"}));
  command.add_flag("--codes", o.codes, "CSV: write the raw 16-bit codes instead of volts");
  command.add_option("--plot", o.plot, "Also write an SVG plot of the signal to this file");
  command.add_flag("-q,--quiet", o.quiet, "No progress bar, notes or summary");
}

} // namespace oxatool
