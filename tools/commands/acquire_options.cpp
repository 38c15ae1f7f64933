/*
 * Binds the options of the two commands to fields of AcquireOptions and ScopeOptions, and judges
 * each value while CLI11 parses it. Validators attached with check only accept or refuse the text;
 * those attached with transform also rewrite it, so that 102.4k reaches CLI11's own conversion as
 * a plain number. An empty string from a validator means success, anything else is the error
 * message. Single values and options that exclude each other are settled here; for an acquisition,
 * make_plan handles what depends on several options together.
 */
#include "card/assumptions.h"
#include "commands/commands.h"
#include "text/units.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>

namespace oxatool {

namespace {

// The validators name no type: the option's help says in words what it takes.

CLI::Validator whole_number(unsigned lowest, unsigned highest) {
  // The limits are captured by copy, because the validator runs during parsing, long after
  // whole_number has returned.
  return CLI::Validator(
      [=](std::string& text) {
        // For an unsigned value from_chars takes no sign and no leading space, and reports
        // overflow through ec. It stops at the first character that does not fit, so "12x" is
        // refused by the comparison of end with the end of the text, and an empty text by ec.
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size() && value >= lowest &&
                       value <= highest
                   ? std::string()
                   : "value " + text + " is not a whole number from " + std::to_string(lowest) +
                         " to " + std::to_string(highest);
      },
      "");
}

// Turns "10k" into "10000" for the option's own conversion.
const CLI::Validator kRate(
    [](std::string& text) {
      // parse_rate understands the suffixes, which CLI11's conversion to a floating-point number
      // does not. The option therefore has to attach this with transform: under check the
      // rewritten text would be dropped.
      const auto hz = parse_rate(text);
      if (!hz) {
        return "value " + text + " is not a finite number of hertz (e.g. 10240, 10k, 102.4k)";
      }
      // The message spells the two limits out, so it has to change together with the constants.
      // make_plan tests the same range again.
      if (*hz < assume::kMinRateHz || *hz > assume::kMaxRateHz) {
        return "value " + text + " is not a rate from 125 Hz to 204.8k Hz";
      }
      // to_chars without a precision writes the shortest text that reads back as the same double,
      // so nothing is lost between here and the option's conversion. That form needs far fewer
      // than 64 characters, which is why ec is not looked at.
      char buffer[64];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *hz);
      text.assign(buffer, end);
      return std::string();
    },
    "");

// Rewrites a time as plain seconds: "500ms" becomes "0.5" and "1m" becomes "60". It serves
// --duration and both --stall-timeout options, so none of them can be 0.
const CLI::Validator kDuration(
    [](std::string& text) {
      const auto seconds = parse_duration(text);
      if (!seconds || *seconds <= 0) {
        return "value " + text +
               " is not a finite number of seconds greater than 0 (e.g. 2.5, 500ms, 2s, 1m)";
      }
      char buffer[64];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *seconds);
      text.assign(buffer, end);
      return std::string();
    },
    "");

// Rewrites a count as plain digits, "10k" as "10000", for the integer conversion that follows.
// Zero is refused, because a total of 0 means "until stopped" in the plan.
const CLI::Validator kCount(
    [](std::string& text) {
      const auto count = parse_count(text);
      if (!count || *count == 0) {
        return "value " + text + " is not a whole number greater than 0 (e.g. 3000, 10k, 2M)";
      }
      text = std::to_string(*count);
      return std::string();
    },
    "");

// Takes no suffix, so the text stays as it is and check is enough.
const CLI::Validator kVolts(
    [](std::string& text) {
      // strtod leaves end at the start when it finds no number, and before the rest when something
      // follows, as in "10V". It also accepts "inf" and "nan" and turns "1e999" into infinity,
      // hence the isfinite test.
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      return end != text.c_str() && *end == '\0' && std::isfinite(value) && value > 0
                 ? std::string()
                 : "value " + text + " is not a finite number of volts greater than 0";
    },
    "");

} // namespace

// CLI11 keeps references to the fields of o, so o must stay alive and in place until parsing is
// done. A field is written only when its option is given: the defaults in AcquireOptions hold
// otherwise, and an empty optional tells make_plan that the user said nothing. The option pointers
// kept in locals serve the excludes calls, which work in both directions.
void add_acquire_options(CLI::App& command, AcquireOptions& o) {
  command.add_option("--channel", o.channel, "First channel of the scan, 0 to 31; default 0")
      ->type_name("N")
      ->check(whole_number(0, 31));
  auto* channels = command
                       .add_option("--channels", o.channels,
                                   "How many channels a scan takes, from --channel upward, 1 to "
                                   "32; default 1. Sent as the second set-up word")
                       ->type_name("N")
                       ->check(whole_number(1, kChannelSlots));
  // No validator here: make_plan compares the gain with kAcceptedGains and throws a PlanError that
  // lists them.
  command
      .add_option("--gain", o.gain,
                  "Gain factor; the library accepts 1, 2, 4, 5, 8, 10, 16, 20, 50, 100, 200, "
                  "500 and 1000; default 1")
      ->type_name("GAIN");
  auto* rate = command
                   .add_option("--rate", o.rate,
                               "Sampling rate of the card, all channels together, 125 Hz to "
                               "204.8k Hz, e.g. 10240, 10k or 102.4k; default 10240. The tool "
                               "assumes the card divides an 8192000 Hz clock by the first set-up "
                               "word + 1")
                   ->type_name("RATE")
                   ->transform(kRate);
  // This and --rate both decide the first set-up word, so only one may be given. The upper limit
  // lets make_plan narrow the value to 16 bits without loss.
  command
      .add_option("--first-word", o.first_word,
                  "The first set-up word as given, 0 to 65535, instead of --rate")
      ->type_name("WORD")
      ->check(whole_number(0, 65535))
      ->excludes(rate);
  // Replaces --channels: make_plan then derives the number of channels in a scan from this word,
  // and needs that number for block sizes and totals.
  command
      .add_option("--second-word", o.second_word,
                  "The second set-up word as given, 0 to 65535, instead of --channels")
      ->type_name("WORD")
      ->check(whole_number(0, 65535))
      ->excludes(channels);
  auto* once = command.add_flag("--once", o.once,
                                "One single-shot block (GetDataOnce) instead of a continuous run");
  auto* samples =
      command.add_option("--samples", o.samples, "How many scans to acquire, e.g. 3000 or 10k")
          ->type_name("N")
          ->transform(kCount);
  // Excludes --samples because each fixes the length of the run. Either may go with --once,
  // provided the result fits into one block.
  auto* duration = command
                       .add_option("--duration", o.duration,
                                   "How long to acquire, e.g. 2.5, 500ms, 2s or 1m; default 1 s "
                                   "(with --once: one block)")
                       ->type_name("TIME")
                       ->transform(kDuration)
                       ->excludes(samples);
  command
      .add_flag("--continuous", o.continuous,
                "Acquire until stopped (Ctrl-C, SIGTERM, SIGHUP); every file is finished")
      ->excludes(samples)
      ->excludes(duration)
      ->excludes(once);
  // The limit keeps a block within the 16 bits that the plan has for it. The rounding happens in
  // make_plan, once the channels of a scan are known.
  command
      .add_option("--block", o.block,
                  "Samples per GetData, all channels together, 1 to 32767, rounded down to whole "
                  "scans (at least one scan); default a quarter second, at most 4096")
      ->type_name("N")
      ->check(whole_number(1, kMaxBlock));
  // Both come from the table of formats, so a new entry there shows up in the accepted names and
  // in the help. IsMember copies the names, which may therefore be local.
  std::vector<std::string> names;
  std::string formats;
  for (const FileFormat& format : file_formats()) {
    names.push_back(format.name);
    formats += "; " + format.name + ": " + format.description;
  }
  command
      .add_option("-o,--output", o.output,
                  "The samples to FILE, or to standard output with -o - (then give --format)")
      ->type_name("FILE");
  // The empty description keeps IsMember from adding its own list of names to the help, which the
  // option's text has already.
  command
      .add_option("--format", o.format,
                  "The file's format, " + file_format_names() +
                      "; default from the file's extension" + formats)
      ->type_name("FORMAT")
      ->check(CLI::IsMember(names).description(""));
  // Whether the chosen format can hold codes is decided in make_plan, since the format may come
  // from the file's extension.
  command.add_flag("--codes", o.codes, "The raw 16-bit codes instead of volts (csv, npy)");
  command.add_option("--plot", o.plot, "An SVG plot of the signal to FILE as well")
      ->type_name("FILE");
  command
      .add_option("--meta", o.meta,
                  "The JSON metadata of the run to FILE, for any format (raw: default FILE.json "
                  "beside a named file)")
      ->type_name("FILE");
  command
      .add_option("--full-scale", o.full_scale,
                  "The input range for volts: the tool assumes +-VOLTS / gain; default 10")
      ->type_name("VOLTS")
      ->check(kVolts);
  command.add_flag("-q,--quiet", o.quiet, "No progress bar, notes or summary");
  command
      .add_option("--trace", o.trace,
                  "Record the library's calls to the card to FILE "
                  "(as OXAUSB_TRACE does; see oxausb trace)")
      ->type_name("FILE");
  command
      .add_option("--stall-timeout", o.stall_timeout,
                  "How much later than its duration a block may come before the run ends as "
                  "stalled (the card stopped sending: exit code 4), e.g. 5, 500ms, 1m; default 5 s")
      ->type_name("TIME")
      ->transform(kDuration);
  command.add_flag("--strict", o.strict,
                   "A reader of the output that goes away (a closed pipe) is an error (exit code "
                   "3); without it the run ends quietly with exit code 0");
  command.add_flag("--fail-on-overflow", o.fail_on_overflow,
                   "Exit with code 5 when the card's FIFO overflowed (samples were lost)");
}

} // namespace oxatool

namespace oxatool {

// As in add_acquire_options, o must outlive the parsing. The card's settings go straight into
// o.request, which run_scope hands to the session. There are no set-up words or run lengths here,
// so no option excludes another.
void add_scope_options(CLI::App& command, ScopeOptions& o) {
  // Two names for one option: --channel works as it does for acquire.
  command
      .add_option("--first-channel,--channel", o.request.first_channel,
                  "First channel of the scan, 0 to 31; default 0")
      ->type_name("N")
      ->check(whole_number(0, 31));
  command
      .add_option("--channels", o.request.channels,
                  "How many channels a scan takes, from the first channel upward, 1 to 32; "
                  "default 1")
      ->type_name("N")
      ->check(whole_number(1, kChannelSlots));
  command
      .add_option("--gain", o.request.gain,
                  "Gain factor; the library accepts 1, 2, 4, 5, 8, 10, 16, 20, 50, 100, 200, "
                  "500 and 1000; default 1")
      ->type_name("GAIN");
  command
      .add_option("--rate", o.request.rate_hz,
                  "Sampling rate of the card, all channels together, 125 Hz to 204.8k Hz, e.g. "
                  "10240, 10k or 102.4k; default 10240")
      ->type_name("RATE")
      ->transform(kRate);
  command
      .add_option("--full-scale", o.full_scale,
                  "The input range for volts: the tool assumes +-VOLTS / gain; default 10")
      ->type_name("VOLTS")
      ->check(kVolts);
  // With 0 the real port is known only after the server has bound, so run_scope builds the address
  // from what bind returns.
  command
      .add_option("--port", o.port,
                  "The port to serve the page on, 0 for any free one; default 8640")
      ->type_name("PORT")
      ->check(whole_number(0, 65535));
  command
      .add_option("--stall-timeout", o.stall_timeout,
                  "How much later than its duration a block may come before the session ends "
                  "as stalled (the card stopped sending; the page can start it again), e.g. 5, "
                  "500ms, 1m; default 5 s")
      ->type_name("TIME")
      ->transform(kDuration);
  command.add_flag("--open", o.open, "Ask the desktop to open the page in a browser");
  command
      .add_option("--listen", o.listen,
                  "Serve on ADDRESS (e.g. 0.0.0.0) instead of 127.0.0.1 only: other machines "
                  "can then reach the page, which then needs the random token that the tool "
                  "prints in its address")
      ->type_name("ADDRESS");
  // Not checked during parsing: run_scope ends with kExitUsage before it touches the card when
  // this is no folder.
  command
      .add_option("--record-dir", o.record_dir,
                  "The folder where recordings started from the page are written; default the "
                  "current folder")
      ->type_name("DIR");
  command.add_flag("-q,--quiet", o.quiet, "No messages but errors and the address");
}

} // namespace oxatool
