/*
 * Runs one acquisition from checked options to finished files. run_acquire makes the plan, checks
 * and sets up the card, opens the sinks, and hands them to acquire_once or acquire_continuous,
 * which read blocks and pass each one to every sink. Both return an Outcome, whose summary the
 * sinks then need to finish their files. The order matters: a bad plan, an absent card or refused
 * settings all return before any sink exists. Sinks are known by their place in the list, file
 * first, then plot, then statistics, and error reporting depends on that order.
 */
#include "card_facts.h"
#include "channel_stats.h"
#include "commands.h"
#include "console.h"
#include "csv_writer.h"
#include "json_text.h"
#include "progress_bar.h"
#include "raw_writer.h"
#include "result_text.h"
#include "svg_plot.h"
#include "wav_writer.h"

#include <oxausb.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

namespace oxatool {

namespace {

// What a run hands back to run_acquire. The first error keeps its exit code while the run lasts;
// an interruption sets one only if nothing else failed.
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

// Names the channels as a range when they are consecutive: 3, 4, 5 gives "ch3-ch5". A scan that
// wraps, such as 30, 31, 0, 1, is listed one by one, because its last number is not first + size -
// 1.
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

// Serves both as the plot's title and as the end of the printed summary, so a change here shows in
// both.
std::string describe(const StreamInfo& info) {
  std::string text = std::to_string(info.scan_size()) + " channel" +
                     (info.scan_size() == 1 ? "" : "s") + " (" + channel_span(info) + ") at " +
                     human_number(info.rate_hz) + " Hz";
  if (info.scan_size() > 1) {
    text += " (" + human_number(info.channel_rate()) + " Hz per channel)";
  }
  return text + ", gain " + number_text(info.gain);
}

// Set_Card's failures, with what the user can do about them.
std::string setup_failure(int code, const AcquireOptions& o) {
  const std::string why = " (code " + std::to_string(code) + ": " + result_text(code) + ")";
  if (code == 7) {
    return "Set_Card refused channel " + std::to_string(o.channel) + why + "; channels are 0-31";
  }
  if (code == 8) {
    return "Set_Card refused gain " + std::to_string(o.gain) + why +
           "; accepted gains: 1, 2, 4, 5, 8, 10, 16, 20, 50, 100, 200, 500, 1000";
  }
  return failure_text("Set_Card", code);
}

// Offers the block to the sinks in list order and stops at the first that throws. Sinks before it
// have then taken the block and those after it have not, which is why the callers do not count
// that block in summary.samples.
void write_all(SinkList& sinks, std::span<const std::uint16_t> samples) {
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    try {
      sinks[i]->write(samples);
    } catch (const std::exception& e) {
      // Rethrown with the index, so that run_acquire can tell which output failed and does not
      // report it again.
      throw SinkFailure(e.what(), i);
    }
  }
}

// StartAD failed. With 2 or 5 the session exists all the same; with 3 it may:
// a second StartAD answers 6 when it does. Ends whatever session exists.
void end_failed_start(int code, ProgressBar& bar) {
  if (code == 3) {
    const int again = StartAD();
    if (again == 3) {
      // A second 3 means that there is no session to stop. With another answer, even 0, a session
      // exists and StopAD below has to end it.
      return;
    }
  } else if (code != 2 && code != 5) {
    return;
  }
  const int stop = StopAD();
  bar.message("oxausb: ended the half-started session (StopAD returned " + std::to_string(stop) +
              ")");
}

// Reads block after block until the total is reached, the user interrupts, or a read or write
// fails. Once StartAD has succeeded, each of these ways out leaves the loop by break or by its
// condition, so that StopAD below runs; a return inside the loop would leave the card running.
Outcome acquire_continuous(const AcquirePlan& plan, SinkList& sinks, ProgressBar& bar) {
  Outcome out;
  const int start = StartAD();
  if (start != 0) {
    bar.message("oxausb: acquire: StartAD failed with code " + std::to_string(start) + ": " +
                start_result_text(start));
    end_failed_start(start, bar);
    out.exit_code = kExitCard;
    return out;
  }
  std::vector<std::uint16_t> block(plan.block);
  RunSummary& run = out.summary;
  while (run.samples < plan.total_samples) {
    // Tested between blocks only, so the answer to Ctrl-C can take as long as one block.
    if (interrupt_requested()) {
      run.interrupted = true;
      break;
    }
    // The last block may be shorter: 10000 samples in blocks of 4096 are read as 4096, 4096 and
    // 1808. The result fits 16 bits because plan.block does.
    const auto count = static_cast<std::uint16_t>(
        std::min<std::uint64_t>(plan.block, plan.total_samples - run.samples));
    unsigned char status = 0;
    GetData(block.data(), count, &status);
    // 102 is a warning whose data is still used; with another nonzero status the block is dropped
    // before it reaches a sink.
    if (status != 0 && status != 102) {
      bar.message("oxausb: acquire: " + failure_text("GetData", status) + " after " +
                  std::to_string(run.samples) + " samples");
      out.exit_code = kExitCard;
      break;
    }
    if (status == 102) {
      ++run.overflows;
      bar.message("oxausb: warning: GetData reported 102 (overflow " +
                  std::to_string(run.overflows) + "): the card's FIFO overflowed before sample " +
                  std::to_string(run.samples) + ", samples were lost");
    }
    try {
      write_all(sinks, std::span(block.data(), count));
    } catch (const SinkFailure& e) {
      bar.message(std::string("oxausb: acquire: ") + e.what());
      out.exit_code = kExitFile;
      out.failed_sink = e.index;
      break;
    }
    // Counted only after every sink has taken the block, so the sum covers complete blocks.
    run.samples += count;
    bar.update(run.samples);
  }
  const int stop = StopAD();
  // The bar is ended before error_line is used; while it is active, messages go through
  // bar.message.
  bar.finish();
  if (run.interrupted) {
    error_line("interrupted: finished the current block and stopped the session (StopAD) after " +
               std::to_string(run.samples) + " samples");
  }
  if (stop != 0) {
    error_line("acquire: " + failure_text("StopAD", stop));
    // A StopAD failure is printed in any case but does not replace the code of an earlier error.
    out.exit_code = out.exit_code == kExitOk ? kExitCard : out.exit_code;
  }
  if (out.exit_code == kExitOk && run.interrupted) {
    out.exit_code = kExitInterrupted;
  }
  return out;
}

// Reads the whole total with a single call and needs no StartAD or StopAD. make_plan limits the
// total to 32767 with --once, so the cast to 16 bits below loses nothing.
Outcome acquire_once(const AcquirePlan& plan, SinkList& sinks) {
  Outcome out;
  std::vector<std::uint16_t> block(static_cast<std::size_t>(plan.total_samples));
  unsigned char status = 0;
  // A Ctrl-C meanwhile is only recorded: GetDataOnce finishes its block and
  // stops the card itself.
  GetDataOnce(block.data(), static_cast<std::uint16_t>(block.size()), &status);
  out.summary.interrupted = interrupt_requested();
  if (status != 0 && status != 102) {
    error_line("acquire: " + failure_text("GetDataOnce", status));
    out.exit_code = kExitCard;
    // The summary still says 0 samples here, so run_acquire finishes the sinks but prints no
    // result.
    return out;
  }
  out.summary.overflows = status == 102 ? 1 : 0;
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
               " samples");
    out.exit_code = out.exit_code == kExitOk ? kExitInterrupted : out.exit_code;
  }
  return out;
}

// Creates the sinks for the requested files. If the plot cannot be opened, the exception destroys
// the file's sink along with the list.
SinkList open_outputs(const AcquireOptions& o, const AcquirePlan& plan, const StreamInfo& info) {
  SinkList sinks;
  switch (plan.format) {
  case FileFormat::Csv:
    sinks.push_back(std::make_unique<CsvWriter>(o.output, info, o.codes));
    break;
  case FileFormat::Raw:
    sinks.push_back(std::make_unique<RawWriter>(o.output, info));
    break;
  case FileFormat::Wav:
    sinks.push_back(std::make_unique<WavWriter>(o.output, info));
    break;
  case FileFormat::None:
    break;
  }
  if (!o.plot.empty()) {
    sinks.push_back(std::make_unique<SvgPlot>(o.plot, info, "OXAUSB: " + describe(info)));
  }
  return sinks;
}

} // namespace

// Returns the exit code. The steps up to Set_Card return directly on failure, as nothing needs
// closing yet; after the acquisition starts, control runs to the end so that every sink is
// finished.
int run_acquire(const AcquireOptions& o) {
  AcquirePlan plan;
  try {
    plan = make_plan(o);
  } catch (const PlanError& e) {
    error_line(std::string("acquire: ") + e.what());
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
  info.channels = scan_channel_numbers(o.channel, plan.scan_channels, facts.channel_count);
  // Only the scaling data in info uses this gain; Set_Card below still gets the gain the user
  // asked for.
  info.gain = effective_gain(o.gain, facts.gains, &gain_note);
  info.calibration = facts.calibration;
  if (!gain_note.empty()) {
    plan.notes.push_back(gain_note);
  }
  // For channel 6 and 4 scanned channels on a card with 8, 10 > 8 and the scan is 6, 7, 0, 1.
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
    error_line("acquire: " + setup_failure(setup, o));
    return kExitCard;
  }
  if (!o.quiet) {
    for (const auto& note : plan.notes) {
      error_line("note: " + note);
    }
  }

  // From here on a first Ctrl-C only stops the acquisition, so the outputs
  // are always finished.
  install_interrupt_handler();
  SinkList sinks;
  try {
    sinks = open_outputs(o, plan, info);
  } catch (const std::exception& e) {
    error_line(std::string("acquire: ") + e.what());
    return kExitFile;
  }
  auto stats = std::make_unique<ChannelStats>(info);
  // Taken before the move below: moving the unique_ptr leaves the object where it is, so the
  // reference stays valid as long as sinks does.
  ChannelStats& summary_stats = *stats;
  // Added last, so that it does not shift the places of the file and the plot.
  sinks.push_back(std::move(stats));

  ProgressBar bar(!o.quiet && !o.once && stderr_is_terminal(), plan.total_samples,
                  1.0 / plan.rate_hz);
  Outcome out = o.once ? acquire_once(plan, sinks) : acquire_continuous(plan, sinks, bar);
  // Every sink is finished; each failure is reported once.
  std::vector<bool> failed(sinks.size(), false);
  // Marked beforehand, since finish may throw again for the same sink and its error has been
  // printed already.
  if (out.failed_sink) {
    failed[*out.failed_sink] = true;
  }
  // A sink that fails does not stop the others from being finished, and its failure replaces the
  // exit code, even one from the card.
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
  }
  // open_outputs puts the file first, then the plot.
  const bool file_failed = !o.output.empty() && failed[0];
  // Without an output file the plot moves up to place 0.
  const bool plot_failed = !o.plot.empty() && failed[o.output.empty() ? 0 : 1];
  if (out.summary.overflows > 0) {
    error_line("warning: the card's FIFO overflowed " + std::to_string(out.summary.overflows) +
               " time(s): samples were lost");
  }
  // Samples count all channels together, as rate_hz does: 20480 samples at 10240 Hz are 2.000 s.
  if (!o.quiet && out.summary.samples > 0) {
    std::printf("acquired %llu samples (%.3f s): %s\n",
                static_cast<unsigned long long>(out.summary.samples),
                static_cast<double>(out.summary.samples) / plan.rate_hz, describe(info).c_str());
    std::fputs(summary_stats.table().c_str(), stdout);
    if (!o.output.empty() && !file_failed) {
      std::printf("wrote %s%s\n", o.output.c_str(),
                  plan.format == FileFormat::Raw ? (" and " + o.output + ".json").c_str() : "");
    }
    if (!o.plot.empty() && !plot_failed) {
      std::printf("wrote %s\n", o.plot.c_str());
    }
  }
  return out.exit_code;
}

} // namespace oxatool
