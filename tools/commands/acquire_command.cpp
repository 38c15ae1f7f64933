/*
 * Carries out one `acquire` command, from its options to the exit code. run_acquire makes the
 * plan, refuses outputs that share a file, then checks and sets up the card; only after that are
 * files opened, so a failure in those steps creates none. run_acquisition takes the sinks and a
 * RunRequest and returns a RunResult, from which the end report, the exit code and the summary are
 * drawn. The order of the sinks matters throughout: failures and "wrote" lines are matched to them
 * by index.
 */
#include "card/card_facts.h"
#include "card/library_file.h"
#include "commands/commands.h"
#include "commands/session_start.h"
#include "console/console.h"
#include "console/progress_bar.h"
#include "output/channel_stats.h"
#include "output/metadata.h"
#include "output/same_file.h"
#include "output/svg_plot.h"
#include "run/acquisition_run.h"
#include "text/json_text.h"
#include "text/result_text.h"

#include <oxausb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace oxatool {

namespace {

// The outputs a run writes, as the user named them.
struct OutputPaths {
  std::string samples;  // -o
  std::string plot;     // --plot
  std::string metadata; // --meta, or the raw format's sidecar
  std::string metadata_option = "--meta";
};

// Serves both the plot's title and the closing summary. The rate counts the samples of all
// channels together, so a scan of several channels also shows the rate of each.
std::string describe(const StreamInfo& info) {
  std::string text = std::to_string(info.scan_size()) + " channel" +
                     (info.scan_size() == 1 ? "" : "s") + " (" + channel_ranges(info) + ") at " +
                     human_number(info.rate_hz) + " Hz";
  if (info.scan_size() > 1) {
    text += " (" + human_number(info.channel_rate()) + " Hz per channel)";
  }
  return text + ", gain " + number_text(info.gain);
}

// A path in the system's device namespace, whatever it leads to now
// (/dev/stdout may be a pipe today and a file tomorrow).
bool names_a_device(const std::string& path) {
#if defined(_WIN32)
  std::string name = path;
  // Upper case makes the comparison ignore case. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The part before the first dot decides, since Windows takes a name such as nul.txt for the
  // device too; without a dot the whole name is compared.
  const auto stem = name.substr(0, name.find('.'));
  return name.rfind("\\\\.\\", 0) == 0 || name.rfind("\\\\?\\", 0) == 0 || stem == "CON" ||
         stem == "NUL" || stem == "PRN" || stem == "AUX" || stem == "CONOUT$";
#else
  return path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
#endif
}

// Where the metadata goes: --meta, or for raw the sidecar FILE.json beside a
// named regular file (never beside standard output or a device).
OutputPaths output_paths(const AcquireOptions& o, const AcquirePlan& plan,
                         std::vector<std::string>& notes) {
  OutputPaths paths{o.output, o.plot, o.meta};
  // An explicit --meta wins for every format; without it only raw gets a sidecar.
  if (!o.meta.empty() || plan.format == nullptr || plan.format->name != "raw") {
    return paths;
  }
  std::error_code ec;
  // A path that does not exist yet counts as a regular file, since opening it will create one. An
  // existing pipe or directory counts as a device. The error_code overloads keep a failed lookup
  // from throwing.
  const bool device =
      o.output == kStandardOutput || names_a_device(o.output) ||
      (std::filesystem::exists(o.output, ec) && !std::filesystem::is_regular_file(o.output, ec));
  if (device) {
    notes.push_back("no metadata for " + output_name(o.output) +
                    " (not a regular file): give --meta FILE to have it");
  } else {
    paths.metadata = o.output + ".json";
    paths.metadata_option = "the raw sidecar";
  }
  return paths;
}

// Two outputs that are one file would overwrite each other.
bool refuse_clashes(const OutputPaths& paths) {
  // Each path goes with the option that named it, so the message can tell the user what to change.
  // With -o a.raw in raw format and --plot a.raw.json, the clash is with "the raw sidecar", which
  // the user never typed.
  std::vector<std::pair<std::string, std::string>> named;
  if (!paths.samples.empty()) {
    named.emplace_back("-o", paths.samples);
  }
  if (!paths.plot.empty()) {
    named.emplace_back("--plot", paths.plot);
  }
  if (!paths.metadata.empty()) {
    named.emplace_back(paths.metadata_option, paths.metadata);
  }
  const auto clashes = output_clashes(named);
  for (const OutputClash& clash : clashes) {
    error_line("acquire: " + clash.first + " and " + clash.second + " name the same file ('" +
               clash.path + "'): give each output a file of its own");
  }
  return !clashes.empty();
}

// Opens every output; the sample file first, then the plot, then the
// metadata. When one cannot be opened, those opened before it are removed
// again (an existing file is only emptied once all are open).
SinkList open_outputs(const AcquireOptions& o, const AcquirePlan& plan, const StreamInfo& info,
                      const OutputPaths& paths, const AcquisitionRecord& record) {
  // Keep this order: run_acquire walks the paths in the same order to find each output's sink by
  // index.
  SinkList sinks;
  try {
    if (plan.format != nullptr) {
      sinks.push_back(plan.format->open(std::make_unique<OutputFile>(paths.samples), info,
                                        FormatOptions{o.codes}));
    }
    if (!paths.plot.empty()) {
      sinks.push_back(std::make_unique<SvgPlot>(paths.plot, info, "OXAUSB: " + describe(info)));
    }
    if (!paths.metadata.empty()) {
      sinks.push_back(std::make_unique<MetadataFile>(paths.metadata, record, info));
    }
    // A second pass, so that no sink begins before all of them have been constructed. A throw here
    // also discards the sinks that have already begun.
    for (auto& sink : sinks) {
      sink->begin();
    }
  } catch (...) {
    for (auto& sink : sinks) {
      sink->discard();
    }
    // Passed on unchanged, because run_acquire answers a FormatRefusal with the usage exit code
    // and other exceptions with the file one.
    throw;
  }
  return sinks;
}

std::string wrote_line(const std::string& path, const RunSummary& summary) {
  if (path == kStandardOutput) {
    return "wrote " + std::to_string(summary.samples) + " samples to standard output";
  }
  return "wrote " + path;
}

// The exit code of a run that ended as `run` says.
int exit_code_of(const RunResult& result, const AcquireOptions& o) {
  const RunSummary& run = result.summary;
  switch (run.end) {
  case RunEnd::CardError:
    return kExitCard;
  case RunEnd::WriteError:
    return kExitFile;
  case RunEnd::ReaderClosed:
    // A reader that goes away, as `head` does at the end of a pipe, is a normal end unless strict
    // is set.
    return o.strict ? kExitFile : kExitOk;
  case RunEnd::Stalled:
    return kExitStalled;
  case RunEnd::StopRequest:
    return stop_exit_code();
  case RunEnd::Running:
  case RunEnd::Complete:
    break;
  }
  return kExitOk;
}

// What the user is told when the run has ended, beside the failures that
// were reported as they happened.
void report_end(const RunResult& result, const AcquireOptions& o) {
  const RunSummary& run = result.summary;
  if (run.end == RunEnd::ReaderClosed) {
    // The strict message is an error and ignores --quiet; the other is only a note and obeys it.
    if (o.strict) {
      error_line("acquire: " + result.failure_text);
    } else if (!o.quiet) {
      error_line("note: the reader of " + output_name(o.output) + " went away after " +
                 std::to_string(run.samples) + " samples: stopped the session (StopAD)");
    }
  }
  // An interrupted run that also stalled gets two lines, this one and the stall report further
  // down. The --once variant has its own wording because it has no session to stop.
  if (run.interrupted && !o.once) {
    error_line(run.stalled()
                   ? "interrupted (" + run.stop_reason + ") while GetData waited for a block"
                   : "interrupted: finished the current block and stopped the session (StopAD) "
                     "after " +
                         std::to_string(run.samples) + " samples (" + run.stop_reason + ")");
  }
  if (run.interrupted && o.once) {
    error_line(run.stalled()
                   ? "interrupted (" + run.stop_reason + ") while GetDataOnce waited for its block"
                   : "interrupted: GetDataOnce finished its block of " +
                         std::to_string(run.samples) + " samples (" + run.stop_reason + ")");
  }
  if (run.stalled() && o.once) {
    // No session: GetDataOnce stops the card itself, once its read returns.
    error_line("acquire: stalled after " + std::to_string(run.samples) + " samples; " +
               (result.reader_stuck
                    ? "nothing could cancel GetDataOnce's read, so the card was not told to stop"
                    : "GetDataOnce's read was cancelled and it stopped the card") +
               "; every file finished");
  } else if (run.stalled()) {
    error_line("acquire: stalled after " + std::to_string(run.samples) +
               " samples; the session was stopped (StopAD " +
               (run.stop_result < 0 ? std::string("not called") : std::to_string(run.stop_result)) +
               ") and every file finished");
  }
  // A negative stop_result means StopAD was not called and a positive one is its failure code,
  // which is reported however the run ended.
  if (run.stop_result > 0) {
    error_line("acquire: " + failure_text("StopAD", run.stop_result));
  }
}

} // namespace

int run_acquire(const AcquireOptions& o) {
  AcquirePlan plan;
  try {
    plan = make_plan(o);
  } catch (const PlanError& e) {
    error_line(std::string("acquire: ") + e.what());
    return kExitUsage;
  }
  // output_paths may add to plan.notes, which are printed only once the card has accepted its
  // set-up. The clash check comes before any card call.
  const OutputPaths paths = output_paths(o, plan, plan.notes);
  if (refuse_clashes(paths)) {
    return kExitUsage;
  }
  const int check = check_card();
  if (check != 0) {
    error_line("acquire: " + check_failure_text(check));
    return kExitCard;
  }
  const CardFacts facts = read_card_facts();
  std::string gain_note;
  StreamInfo info;
  info.rate_hz = plan.rate_hz;
  // These numbers label the samples in the order they arrive. Starting at channel 6 with four
  // channels on an 8-channel card gives 6, 7, 0, 1, and since 6 + 4 exceeds 8 the wrap note below
  // is added.
  info.channels = assume::scan_channel_numbers(o.channel, plan.scan_channels, facts.channel_count);
  // The gain used to turn codes into volts can differ from the one sent: asking for 5 on a card
  // that lists 4 but not 5 still passes 5 to Set_Card, while info.gain is 4.
  info.gain = assume::effective_gain(o.gain, facts.gains, &gain_note);
  info.calibration = facts.calibration;
  info.full_scale_volts = o.full_scale;
  info.planned_samples = plan.total_samples;
  if (!gain_note.empty()) {
    plan.notes.push_back(gain_note);
  }
  if (facts.descriptor &&
      o.channel + plan.scan_channels > static_cast<unsigned>(facts.channel_count)) {
    plan.notes.push_back("this card has " + std::to_string(facts.channel_count) +
                         " channels: the scan wraps to channel 0");
  }
  if (facts.descriptor && plan.rate_hz > facts.max_rate) {
    plan.notes.push_back("this card's highest rate is " + number_text(facts.max_rate) + " Hz");
  }

  const int setup = Set_Card(plan.first_word, o.channel, plan.second_word, o.gain);
  if (setup != 0) {
    error_line("acquire: " + setup_failure_text(setup, o.channel, o.gain));
    return kExitCard;
  }
  if (!o.quiet) {
    for (const auto& note : plan.notes) {
      error_line("note: " + note);
    }
  }

  // Filled in before open_outputs, which hands it to the metadata sink. It holds the gain as
  // requested; the effective one is in `info`.
  AcquisitionRecord record;
  record.tool_version = OXAUSB_TOOL_VERSION;
  record.library = loaded_library();
  record.check_card = check;
  record.card = facts;
  record.first_word = plan.first_word;
  record.second_word = plan.second_word;
  record.channel = o.channel;
  record.gain = o.gain;
  record.output = o.output;
  record.file_format = plan.format != nullptr ? plan.format->name : "";
  record.codes = o.codes;
  record.mode = o.once ? "once" : "continuous";

  // From here on a first stop request only stops the acquisition, so the
  // outputs are always finished.
  install_stop_handlers();
  SinkList sinks;
  try {
    sinks = open_outputs(o, plan, info, paths, record);
  } catch (const FormatRefusal& e) {
    error_line(std::string("acquire: ") + e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    error_line(std::string("acquire: ") + e.what());
    return kExitFile;
  }
  // Counted before the statistics sink joins the list, so indexes below `outputs` are the user's
  // files.
  const std::size_t outputs = sinks.size();
  // The statistics are only for the summary that --quiet leaves out.
  ChannelStats* summary_stats = nullptr;
  if (!o.quiet) {
    auto stats = std::make_unique<ChannelStats>(info);
    // The list owns the statistics; this plain pointer serves to print the table after the run and
    // stays null under --quiet.
    summary_stats = stats.get();
    sinks.push_back(std::move(stats));
  }

  ProgressBar bar(!o.quiet && !o.once && stderr_is_terminal(), plan.total_samples,
                  1.0 / plan.rate_hz);
  // A total of 0 means no planned end. The line stands in for the bar when stderr is not a
  // terminal.
  if (!o.quiet && plan.total_samples == 0 && !stderr_is_terminal()) {
    error_line(std::string("acquiring until stopped (") + stop_requests_text() + ")");
  }
  RunRequest request;
  request.rate_hz = plan.rate_hz;
  request.scan_size = info.scan_size();
  request.total_samples = plan.total_samples;
  request.block = plan.block;
  request.once = o.once;
  request.stall_timeout_s = o.stall_timeout;
  // Both callbacks hold `bar` by reference, so it must outlive their use.
  request.message = [&bar](RunMessage kind, const std::string& text) {
    bar.message(kind == RunMessage::Failure   ? "oxausb: acquire: " + text
                : kind == RunMessage::Warning ? "oxausb: warning: " + text
                                              : "oxausb: " + text);
  };
  request.progress = [&bar](std::uint64_t samples) { bar.update(samples); };
  RunResult result = run_acquisition(request, sinks);
  bar.finish();
  report_end(result, o);
  int exit_code = exit_code_of(result, o);
  // A failed StopAD spoils only a run that would otherwise count as good; an earlier cause keeps
  // its own exit code.
  if (exit_code == kExitOk && result.summary.stop_result > 0) {
    exit_code = kExitCard;
  }
  // Every sink is finished; each failure is reported once.
  std::vector<bool> failed(sinks.size(), false);
  // The run has already reported this sink's failure. Marking it keeps finish() from reporting it
  // again and suppresses its "wrote" line.
  if (result.failed_sink) {
    failed[*result.failed_sink] = true;
  }
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    // Caught for each sink on its own, so one that fails does not keep the later ones from being
    // finished. The first failure sets the exit code and later ones leave it alone.
    try {
      sinks[i]->finish(result.summary);
    } catch (const std::exception& e) {
      if (!failed[i]) {
        error_line(std::string("acquire: ") + e.what());
        exit_code = exit_code == kExitOk ? kExitFile : exit_code;
      }
      failed[i] = true;
    }
    if (!o.quiet && !sinks[i]->note().empty()) {
      error_line("note: " + sinks[i]->note());
    }
    // Warnings are shown even under --quiet, unlike notes.
    if (!sinks[i]->warning().empty()) {
      error_line("warning: " + sinks[i]->warning());
    }
  }
  outputs_finished();
  const RunSummary& run = result.summary;
  if (!run.overflow_blocks.empty()) {
    error_line("warning: the card's FIFO overflowed " + std::to_string(run.overflow_blocks.size()) +
               " time(s): samples were lost");
    // Lost samples change the exit code only when asked to, and only if nothing worse has set it.
    if (o.fail_on_overflow && exit_code == kExitOk) {
      exit_code = kExitOverflow;
    }
  }
  if (!o.quiet && run.samples > 0) {
    std::fprintf(stderr, "acquired %llu samples (%.3f s): %s\n",
                 static_cast<unsigned long long>(run.samples),
                 static_cast<double>(run.samples) / plan.rate_hz, describe(info).c_str());
    std::fputs(summary_stats->table().c_str(), stderr);
    // open_outputs put the sample file first, then the plot, then the metadata.
    std::size_t at = 0;
    // `at` moves only past outputs that were opened. With just --plot given, the samples path is
    // skipped without counting, so the plot is matched to index 0.
    for (const std::string* path : {&paths.samples, &paths.plot, &paths.metadata}) {
      if (path->empty() || (path == &paths.samples && plan.format == nullptr)) {
        continue;
      }
      if (at < outputs && !failed[at]) {
        std::fprintf(stderr, "%s\n", wrote_line(*path, run).c_str());
      }
      ++at;
    }
  }
  if (result.reader_stuck) {
    // The read that nothing could cancel still holds its thread in the
    // library: end without waiting for it (every file is finished).
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush stdio, hence the flush just
    // before it.
    std::_Exit(exit_code);
  }
  return exit_code;
}

} // namespace oxatool
