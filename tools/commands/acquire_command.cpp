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
#include "text/json_text.h"
#include "text/result_text.h"

#include <oxausb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace oxatool {

namespace {

struct Outcome {
  RunSummary summary;
  int exit_code = kExitOk;
  std::optional<std::size_t> failed_sink; // the sink whose write failed, already reported
};

// A sink's write failed; `index` is its place in the sink list.
struct SinkFailure : std::runtime_error {
  SinkFailure(const std::string& what, std::size_t at) : std::runtime_error(what), index(at) {}
  std::size_t index;
};

// The outputs a run writes, as the user named them.
struct OutputPaths {
  std::string samples;  // -o
  std::string plot;     // --plot
  std::string metadata; // --meta, or the raw format's sidecar
  std::string metadata_option = "--meta";
};

std::string channel_span(const StreamInfo& info) {
  const std::vector<int>& ch = info.channels;
  if (ch.size() > 1 && ch.back() == ch.front() + static_cast<int>(ch.size()) - 1) {
    return "ch" + std::to_string(ch.front()) + "-ch" + std::to_string(ch.back());
  }
  std::string text;
  for (int c : ch) {
    text += (text.empty() ? "ch" : ", ch") + std::to_string(c);
  }
  return text;
}

std::string describe(const StreamInfo& info) {
  std::string text = std::to_string(info.scan_size()) + " channel" +
                     (info.scan_size() == 1 ? "" : "s") + " (" + channel_span(info) + ") at " +
                     human_number(info.rate_hz) + " Hz";
  if (info.scan_size() > 1) {
    text += " (" + human_number(info.channel_rate()) + " Hz per channel)";
  }
  return text + ", gain " + number_text(info.gain);
}

void write_all(SinkList& sinks, std::span<const std::uint16_t> samples) {
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    try {
      sinks[i]->write(samples);
    } catch (const std::exception& e) {
      throw SinkFailure(e.what(), i);
    }
  }
}

Outcome acquire_continuous(const AcquirePlan& plan, SinkList& sinks, ProgressBar& bar) {
  Outcome out;
  RunSummary& run = out.summary;
  run.start_time = utc_time_text();
  const int start = StartAD();
  if (start != 0) {
    bar.message("oxausb: acquire: StartAD failed with code " + std::to_string(start) + ": " +
                start_result_text(start));
    const int stop = end_failed_start(start);
    if (stop >= 0) {
      bar.message("oxausb: ended the half-started session (StopAD returned " +
                  std::to_string(stop) + ")");
    }
    out.exit_code = kExitCard;
    return out;
  }
  std::vector<std::uint16_t> block(plan.block);
  const bool until_stopped = plan.total_samples == 0;
  for (std::uint64_t index = 0; until_stopped || run.samples < plan.total_samples; ++index) {
    if (stop_requested()) {
      run.interrupted = true;
      run.stop_reason = stop_reason();
      break;
    }
    const auto count = until_stopped ? plan.block
                                     : static_cast<std::uint16_t>(std::min<std::uint64_t>(
                                           plan.block, plan.total_samples - run.samples));
    unsigned char status = 0;
    GetData(block.data(), count, &status);
    if (status != 0 && status != 102) {
      bar.message("oxausb: acquire: " + failure_text("GetData", status) + " after " +
                  std::to_string(run.samples) + " samples");
      out.exit_code = kExitCard;
      break;
    }
    if (status == 102) {
      run.overflow_blocks.push_back(index);
      bar.message("oxausb: warning: GetData reported 102 (overflow " +
                  std::to_string(run.overflow_blocks.size()) +
                  "): the card's FIFO overflowed before sample " + std::to_string(run.samples) +
                  ", samples were lost");
    }
    try {
      write_all(sinks, std::span(block.data(), count));
    } catch (const SinkFailure& e) {
      bar.message(std::string("oxausb: acquire: ") + e.what());
      out.exit_code = kExitFile;
      out.failed_sink = e.index;
      break;
    }
    run.samples += count;
    bar.update(run.samples);
  }
  const int stop = StopAD();
  run.stop_result = stop;
  bar.finish();
  if (run.interrupted) {
    error_line("interrupted: finished the current block and stopped the session (StopAD) after " +
               std::to_string(run.samples) + " samples (" + run.stop_reason + ")");
  }
  if (stop != 0) {
    error_line("acquire: " + failure_text("StopAD", stop));
    out.exit_code = out.exit_code == kExitOk ? kExitCard : out.exit_code;
  }
  if (out.exit_code == kExitOk && run.interrupted) {
    out.exit_code = stop_exit_code();
  }
  return out;
}

Outcome acquire_once(const AcquirePlan& plan, SinkList& sinks) {
  Outcome out;
  std::vector<std::uint16_t> block(static_cast<std::size_t>(plan.total_samples));
  unsigned char status = 0;
  out.summary.start_time = utc_time_text();
  // A stop request meanwhile is only recorded: GetDataOnce finishes its
  // block and stops the card itself.
  GetDataOnce(block.data(), static_cast<std::uint16_t>(block.size()), &status);
  out.summary.interrupted = stop_requested();
  out.summary.stop_reason = stop_reason();
  if (status != 0 && status != 102) {
    error_line("acquire: " + failure_text("GetDataOnce", status));
    out.exit_code = kExitCard;
    return out;
  }
  if (status == 102) {
    out.summary.overflow_blocks.push_back(0);
  }
  try {
    write_all(sinks, block);
    out.summary.samples = block.size();
  } catch (const SinkFailure& e) {
    error_line(std::string("acquire: ") + e.what());
    out.exit_code = kExitFile;
    out.failed_sink = e.index;
  }
  if (out.summary.interrupted) {
    error_line("interrupted: GetDataOnce finished its block of " + std::to_string(block.size()) +
               " samples (" + out.summary.stop_reason + ")");
    out.exit_code = out.exit_code == kExitOk ? stop_exit_code() : out.exit_code;
  }
  return out;
}

// A path in the system's device namespace, whatever it leads to now
// (/dev/stdout may be a pipe today and a file tomorrow).
bool names_a_device(const std::string& path) {
#if defined(_WIN32)
  std::string name = path;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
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
  if (!o.meta.empty() || plan.format == nullptr || plan.format->name != "raw") {
    return paths;
  }
  std::error_code ec;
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

// Opens every output; the sample file first, then the plot, then the metadata.
SinkList open_outputs(const AcquireOptions& o, const AcquirePlan& plan, const StreamInfo& info,
                      const OutputPaths& paths, const AcquisitionRecord& record) {
  SinkList sinks;
  if (plan.format != nullptr) {
    sinks.push_back(plan.format->open(std::make_unique<OutputFile>(paths.samples), info,
                                      FormatOptions{o.codes}));
  }
  if (!paths.plot.empty()) {
    sinks.push_back(std::make_unique<SvgPlot>(paths.plot, info, "OXAUSB: " + describe(info)));
  }
  if (!paths.metadata.empty()) {
    sinks.push_back(
        std::make_unique<MetadataFile>(std::make_unique<OutputFile>(paths.metadata), record, info));
  }
  return sinks;
}

std::string wrote_line(const std::string& path, const RunSummary& summary) {
  if (path == kStandardOutput) {
    return "wrote " + std::to_string(summary.samples) + " samples to standard output";
  }
  return "wrote " + path;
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
  const OutputPaths paths = output_paths(o, plan, plan.notes);
  if (refuse_clashes(paths)) {
    return kExitUsage;
  }
  const int check = check_card();
  if (check != 0) {
    error_line("acquire: " + check_result_text(check) + " (Check_Card returned " +
               std::to_string(check) + ")");
    return kExitCard;
  }
  const CardFacts facts = read_card_facts();
  std::string gain_note;
  StreamInfo info;
  info.rate_hz = plan.rate_hz;
  info.channels = assume::scan_channel_numbers(o.channel, plan.scan_channels, facts.channel_count);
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
  const std::size_t outputs = sinks.size();
  auto stats = std::make_unique<ChannelStats>(info);
  ChannelStats& summary_stats = *stats;
  sinks.push_back(std::move(stats));

  ProgressBar bar(!o.quiet && !o.once && stderr_is_terminal(), plan.total_samples,
                  1.0 / plan.rate_hz);
  if (!o.quiet && plan.total_samples == 0 && !stderr_is_terminal()) {
    error_line(std::string("acquiring until stopped (") + stop_requests_text() + ")");
  }
  Outcome out = o.once ? acquire_once(plan, sinks) : acquire_continuous(plan, sinks, bar);
  // Every sink is finished; each failure is reported once.
  std::vector<bool> failed(sinks.size(), false);
  if (out.failed_sink) {
    failed[*out.failed_sink] = true;
  }
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    try {
      sinks[i]->finish(out.summary);
    } catch (const std::exception& e) {
      if (!failed[i]) {
        error_line(std::string("acquire: ") + e.what());
      }
      failed[i] = true;
      out.exit_code = kExitFile;
    }
    if (!o.quiet && !sinks[i]->note().empty()) {
      error_line("note: " + sinks[i]->note());
    }
    if (!sinks[i]->warning().empty()) {
      error_line("warning: " + sinks[i]->warning());
    }
  }
  outputs_finished();
  if (!out.summary.overflow_blocks.empty()) {
    error_line("warning: the card's FIFO overflowed " +
               std::to_string(out.summary.overflow_blocks.size()) + " time(s): samples were lost");
  }
  if (!o.quiet && out.summary.samples > 0) {
    std::fprintf(stderr, "acquired %llu samples (%.3f s): %s\n",
                 static_cast<unsigned long long>(out.summary.samples),
                 static_cast<double>(out.summary.samples) / plan.rate_hz, describe(info).c_str());
    std::fputs(summary_stats.table().c_str(), stderr);
    // open_outputs put the sample file first, then the plot, then the metadata.
    std::size_t at = 0;
    for (const std::string* path : {&paths.samples, &paths.plot, &paths.metadata}) {
      if (path->empty() || (path == &paths.samples && plan.format == nullptr)) {
        continue;
      }
      if (at < outputs && !failed[at]) {
        std::fprintf(stderr, "%s\n", wrote_line(*path, out.summary).c_str());
      }
      ++at;
    }
  }
  return out.exit_code;
}

} // namespace oxatool
