// oxausb trace export FILE -o OUT: the blocks that a trace recorded, written
// through acquire's sample formats, with acquire's metadata (the raw
// format's sidecar, or --meta).
#include "card/assumptions.h"
#include "commands/commands.h"
#include "commands/trace_command.h"
#include "output/file_formats.h"
#include "output/metadata.h"
#include "output/output_file.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace oxatool {

namespace {

using oxatrace::Kind;
using oxatrace::Record;
using oxatrace::Target;

// The gain that a set-up frame's gain code stands for: the code is what the
// library sent; which amplifier the model has (five gains for models 1-15, 24
// and 25, ten for the others) decides the factor. Unknown codes count as 1.
double GainOfCode(unsigned code, int model) {
  const bool fiveGains = (model >= 1 && model <= 15) || model == 24 || model == 25;
  // The index is the gain code, and 0 marks a code without a gain: code 5 is 16 here and 20 in the
  // next table.
  static const double five[] = {1, 2, 4, 8, 0, 16};
  static const double ten[] = {1, 2, 5, 10, 0, 20, 50, 100, 0, 200, 500, 1000};
  if (fiveGains) {
    return code < 6 && five[code] != 0 ? five[code] : 1.0;
  }
  return code < 12 && ten[code] != 0 ? ten[code] : 1.0;
}

// What the trace says of the acquisition: its last set-up, the model and
// calibration replies, and every block with its status.
struct Recorded {
  AcquisitionRecord record;
  StreamInfo info;
  // These point into the trace's records, so the trace must outlive this and stay unchanged.
  std::vector<const Record*> blocks;
  // Positions in blocks: each is the first block after an overflow report.
  std::vector<std::uint64_t> overflowBlocks;
  int model = -1;
  bool once = true;
};

// Replies do not say what they answer, so the loop keeps the last command sent and reads each
// reply in its light. The derived values wait until after the loop, because a later set-up
// replaces the words of an earlier one.
Recorded Gather(const oxatrace::Trace& trace, const TraceOptions& options) {
  Recorded rec;
  std::uint8_t lastCommand = 0;
  unsigned gainCode = 0;
  bool pendingOverflow = false;
  for (const Record& r : trace.records) {
    if (r.kind == Kind::Write && r.target == Target::CommandPipe && r.ok() && !r.in.empty()) {
      lastCommand = r.in[0];
      // The letter is followed by four 16-bit words, high byte first: first word, gain code,
      // second word, channel. Bytes 01 02 give 0x0102. A shorter frame is passed over, so the nine
      // bytes are there to index.
      if (r.in[0] == '2' && r.in.size() >= 9) {
        rec.record.first_word = static_cast<std::uint16_t>(r.in[1] << 8 | r.in[2]);
        gainCode = static_cast<unsigned>(r.in[3] << 8 | r.in[4]);
        rec.record.second_word = static_cast<std::uint32_t>(r.in[5] << 8 | r.in[6]);
        rec.record.channel = static_cast<unsigned>(r.in[7] << 8 | r.in[8]);
      }
    } else if (r.kind == Kind::Read && r.target == Target::ReplyPipe && r.ok() && !r.out.empty()) {
      const std::string text(reinterpret_cast<const char*>(r.out.data()), r.out.size());
      // Tested ahead of the other replies, so that an overflow arriving after a model or
      // calibration command is not read as a number.
      if (r.out[0] == 'L') {
        pendingOverflow = true;
        rec.once = false;
      } else if (lastCommand == 'M' && r.out.size() == 2) {
        rec.model = std::atoi(text.c_str());
      } else if (lastCommand == 'C') {
        rec.info.calibration = std::strtod(text.c_str(), nullptr);
        rec.record.card.calibration = rec.info.calibration;
      }
      if (!status_byte_name(r.out[0]).empty()) {
        rec.once = false; // a status byte: a continuous session's monitor read it
      }
    } else if (r.kind == Kind::Read && r.target == Target::DataPipe && r.ok() &&
               r.out.size() >= 2) {
      // The overflow is put down to the block about to be added: with three blocks so far it is
      // number 3, counted from 0. Several reports before one block mark it once.
      if (pendingOverflow) {
        rec.overflowBlocks.push_back(rec.blocks.size());
        pendingOverflow = false;
      }
      rec.blocks.push_back(&r);
    }
  }
  // Models 9 to 15 have 32 channels; the rest, an unknown model included, count as 16.
  const int cardChannels = rec.model >= 9 && rec.model <= 15 ? 32 : 16;
  const unsigned count = assume::scan_channels_of_second_word(rec.record.second_word, nullptr);
  rec.info.rate_hz = assume::rate_for_first_word(rec.record.first_word);
  rec.info.channels = assume::scan_channel_numbers(rec.record.channel, count, cardChannels);
  rec.info.gain = GainOfCode(gainCode, rec.model);
  rec.info.full_scale_volts = options.full_scale;
  rec.record.gain = static_cast<unsigned>(rec.info.gain);
  rec.record.card.channel_count = cardChannels;
  rec.record.tool_version = OXAUSB_TOOL_VERSION;
  if (trace.header) {
    rec.record.library.version = trace.header->libraryVersion;
    rec.record.library.simulated = trace.header->variant != oxatrace::Variant::RealCard;
    rec.record.library.variant_source = "the trace's header";
  }
  rec.record.output = options.output;
  rec.record.codes = options.codes;
  rec.record.mode = rec.once ? "once" : "continuous";
  return rec;
}

} // namespace

void add_trace_export(CLI::App& trace, TraceOptions& options) {
  auto* exporter = trace.add_subcommand(
      "export", "The recorded blocks to a sample file, in acquire's formats and metadata");
  exporter->add_option("file", options.file, "The trace file")->required()->type_name("FILE");
  exporter
      ->add_option("-o,--output", options.output,
                   "The sample file (its extension names the "
                   "format: " +
                       file_format_names() + ")")
      ->required()
      ->type_name("FILE");
  exporter->add_option("--format", options.format, "The format, whatever the extension")
      ->type_name("FORMAT");
  exporter->add_flag("--codes", options.codes, "The raw 16-bit codes instead of volts (csv, npy)");
  exporter->add_option("--meta", options.meta, "The metadata (JSON) to FILE as well")
      ->type_name("FILE");
  // The default shown in the help is what full_scale holds now, so it must be set before this
  // call.
  exporter->add_option("--full-scale", options.full_scale, "Volts at the largest code at gain 1")
      ->type_name("VOLTS")
      ->capture_default_str();
  exporter->callback([&options] { options.action = "export"; });
}

// Checks the header and the format before any output is opened, so a trace without a header or an
// unknown format leaves no file behind.
int run_trace_export(const TraceOptions& options) {
  const oxatrace::Trace trace = oxatrace::ReadTraceFile(options.file);
  if (!trace.header) {
    error_line(options.file + ": " + trace.problem + " at offset 0");
    return kExitTrace;
  }
  // A given --format wins; only without one does the output's path decide.
  const FileFormat* format = options.format.empty() ? file_format_for_path(options.output)
                                                    : find_file_format(options.format);
  if (format == nullptr) {
    error_line("trace export: no format for " + options.output + " (" + file_format_names() +
               ", or --format)");
    return kExitUsage;
  }
  Recorded rec = Gather(trace, options);
  rec.record.file_format = format->name;
  // Counts every recorded sample, also those of an unfinished last scan that the loop below does
  // not write, so the plan can exceed summary.samples.
  std::uint64_t total = 0;
  for (const Record* block : rec.blocks) {
    total += block->out.size() / 2;
  }
  rec.info.planned_samples = total;
  std::string metaPath = options.meta;
  // Raw samples get their metadata beside them, out.raw with out.raw.json, unless --meta names a
  // file. Standard output has no name to derive one from.
  if (metaPath.empty() && format->name == "raw" && options.output != kStandardOutput) {
    metaPath = options.output + ".json";
  }
  RunSummary summary;
  summary.overflow_blocks = rec.overflowBlocks;
  try {
    SinkList sinks;
    // Opening is inside the try because it can fail too. The order of the list is the order in
    // which the sinks begin, write and finish: samples first, metadata after.
    sinks.push_back(format->open(std::make_unique<OutputFile>(options.output), rec.info,
                                 FormatOptions{options.codes}));
    if (!metaPath.empty()) {
      sinks.push_back(std::make_unique<MetadataFile>(metaPath, rec.record, rec.info));
    }
    for (auto& sink : sinks) {
      sink->begin();
    }
    // Whole scans only, as acquire delivers them; the rest of a block that
    // ends mid-scan is carried to the next.
    const std::size_t scan = rec.info.scan_size();
    std::vector<std::uint16_t> pending;
    for (const Record* block : rec.blocks) {
      const std::size_t count = block->out.size() / 2;
      for (std::size_t i = 0; i < count; ++i) {
        pending.push_back(oxatrace::LoadLe16(block->out.data() + 2 * i));
      }
      // With 3 samples to a scan and 8 pending, 6 are written and 2 wait; a next block of 4 makes
      // 6 again, and all go out. The scan size must not be 0.
      const std::size_t whole = pending.size() - pending.size() % scan;
      if (whole > 0) {
        for (auto& sink : sinks) {
          sink->write(std::span<const std::uint16_t>(pending.data(), whole));
        }
        summary.samples += whole;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
      }
    }
    summary.end = RunEnd::Complete;
    for (auto& sink : sinks) {
      sink->finish(summary);
    }
  } catch (const FormatRefusal& e) {
    error_line(std::string("trace export: ") + e.what());
    return kExitUsage;
  } catch (const std::runtime_error& e) {
    error_line(std::string("trace export: ") + e.what());
    return kExitFile;
  }
  // Goes to standard error, as the samples themselves may be going to standard output.
  std::fprintf(stderr, "exported %llu samples of %zu blocks to %s\n",
               static_cast<unsigned long long>(summary.samples), rec.blocks.size(),
               output_name(options.output).c_str());
  if (!trace.complete()) {
    // Comes last, so the files are finished and in place although the exit code reports damage.
    error_line(options.file + ": " + trace.problem + " at offset " +
               std::to_string(*trace.badOffset) + " (the blocks before it are exported)");
    return kExitTrace;
  }
  return kExitOk;
}

} // namespace oxatool
