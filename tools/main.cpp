// oxausb: checks, describes and acquires from the USB A/D acquisition card
// through the library's public interface. Samples go to files or, with
// -o -, to standard output; everything meant for people goes to standard
// error.
#include "card/assumptions.h"
#include "commands/commands.h"
#include "commands/trace_command.h"
#include "console/console.h"

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  using namespace oxatool;
  // Comes before anything is written, so that no output can meet a closed pipe with SIGPIPE still
  // in force.
  ignore_broken_pipe();
  CLI::App app{"oxausb: check, describe and acquire from the USB A/D acquisition card"};
  app.set_version_flag("-V,--version", [] { return version_text(); });
  app.footer("Examples:\n"
             "  oxausb check\n"
             "  oxausb info --json\n"
             "  oxausb acquire --duration 2s -o run.wav\n"
             "Each command's --help gives its own examples and exit codes.");

  auto* check = app.add_subcommand("check", "Say whether a supported card answers");
  check->footer("Example:\n  oxausb check\n"
                "Exit codes: 0 a supported card answers, 1 none does (or the library failed),\n"
                "2 bad command line.");
  bool json = false;
  auto* info = app.add_subcommand(
      "info", "Describe the card (channels, gains, rates, calibration) and the library file");
  info->add_flag("--json", json, "Print one JSON object");
  info->footer("Examples:\n  oxausb info\n  oxausb info --json\n"
               "Exit codes: 0 the card was described, 1 no supported card (or the library\n"
               "failed), 2 bad command line.");
  AcquireOptions options;
  auto* acquire = app.add_subcommand(
      "acquire", "Acquire samples to a file, standard output (-o -) and/or a plot");
  add_acquire_options(*acquire, options);
  acquire->footer(
      "Examples:\n"
      "  oxausb acquire --duration 2s -o run.wav\n"
      "  oxausb acquire --channels 4 --rate 40k --samples 10k -o run.csv --plot run.svg\n"
      "  oxausb acquire --continuous -o run.raw        (until Ctrl-C; run.raw.json beside it)\n"
      "  oxausb acquire --continuous -o - --format raw | other-program\n"
      "Exit codes: 0 success (also when the reader of a pipe went away, unless --strict),\n"
      "1 card or library failure, 2 bad command line, 3 output file error, 4 the card\n"
      "stopped sending (no block within --stall-timeout), 5 the FIFO overflowed (with\n"
      "--fail-on-overflow), 130 stopped by SIGINT, SIGHUP, Ctrl-C, Ctrl-Break or closing the\n"
      "console, 143 stopped by SIGTERM. Every file is complete after each of these.\n" +
      std::string("The tool ") + assume::kSummary + ".");
  TraceOptions trace_options;
  auto* trace = add_trace_command(app, trace_options);
  ScopeOptions scope_options;
  auto* scope = app.add_subcommand(
      "scope", "A live view of every channel in the browser, with trigger, measurements and "
               "recording");
  add_scope_options(*scope, scope_options);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0; app.exit prints
    // their text.
    if (e.get_exit_code() == 0) {
      return app.exit(e) == 0 ? kExitOk : kExitUsage; // --help, --version
    }
    // CLI11's own error codes are not passed on: every bad command line ends with the one usage
    // code that the help texts promise.
    error_line(std::string(e.what()) + " (see --help)");
    return kExitUsage;
  }
  // A subcommand converts to true once it was parsed. Every branch from here returns a command's
  // result, except the trace recording, which may fall through.
  if (*check) {
    return run_check();
  }
  if (*info) {
    return run_info(json);
  }
  // With a trace requested, record_own_run gets the first chance and the original arguments. A
  // result of 0 or more is the exit code of the whole run; a negative one means that the
  // acquisition goes ahead below, in this process.
  if (*acquire && !options.trace.empty()) {
    const int recorded = record_own_run(argv, options.trace);
    if (recorded >= 0) {
      return recorded;
    }
  }
  if (*acquire) {
    return run_acquire(options);
  }
  if (*trace) {
    return run_trace(trace_options);
  }
  if (*scope) {
    return run_scope(scope_options);
  }
  // Reached by a bare `oxausb`: no subcommand is marked as required, so parsing accepts an empty
  // command line.
  error_line("a command is required: check, info, acquire, trace or scope (see --help)");
  return kExitUsage;
}
