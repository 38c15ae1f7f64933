// oxausb trace show|stats|export FILE, and acquire --trace: reading the traces
// that the library writes with OXAUSB_TRACE set (docs/trace-format.md).
#include "commands/trace_command.h"
#include "commands/commands.h"
#include "trace/trace_reader.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace oxatool {

namespace {

using oxatrace::Kind;
using oxatrace::Record;
using oxatrace::Target;

std::string Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIX64, v);
  return text;
}

std::string Seconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
  return text;
}

// The unit is picked from the unrounded value: 1500000 ns gives 1.500 ms, while 999999 ns stays
// below the limit and prints as 1000.0 us.
std::string Duration(std::uint64_t ns) {
  char text[32];
  if (ns >= 1000000000u) {
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  } else if (ns >= 1000000u) {
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(ns) / 1e3);
  }
  return text;
}

std::string UtcText(std::int64_t ns) {
  const auto seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &seconds);
#else
  gmtime_r(&seconds, &tm);
#endif
  char text[48];
  // tm counts years from 1900 and months from 0, hence the additions. The fraction is cut to whole
  // microseconds, not rounded: 1500001999 ns ends in 01.500001Z.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((ns % 1000000000) / 1000));
  return text;
}

std::string ErrorName(std::uint32_t error) {
  static const std::map<std::uint32_t, const char*> names = {
      {1, "invalid function"},
      {2, "file not found"},
      {5, "access denied"},
      {6, "invalid handle"},
      {31, "device does not function"},
      {87, "invalid parameter"},
      {122, "buffer too small"},
      {259, "no more items"},
      {995, "operation aborted"},
      {1167, "device not connected"},
      {1784, "invalid user buffer"},
      {0xE000020B, "no such device interface"}};
  const auto it = names.find(error);
  // A number that is not in the table is shown alone: 5 gives error 5 (access denied), 3 just
  // error 3.
  return "error " + std::to_string(error) +
         (it != names.end() ? std::string(" (") + it->second + ")" : "");
}

std::string CommandName(std::uint8_t c) {
  switch (c) {
  case '2':
    return "set-up";
  case '3':
    return "start";
  case '4':
    return "stop";
  case 'C':
    return "calibration value";
  case 'M':
    return "model number";
  default:
    return "unknown command";
  }
}

} // namespace

// An empty result is also the test for whether a byte is a status at all: trace_stats counts by
// it, and the export takes a status as the sign of a continuous session. A letter added here
// therefore changes both, not only the wording.
std::string status_byte_name(std::uint8_t status) {
  switch (status) {
  case 'H':
    return "gain set not correct";
  case 'I':
    return "gain received not correct";
  case 'J':
    return "run ended (stop confirmed)";
  case 'K':
    return "time-out";
  case 'L':
    return "FIFO overflow";
  default:
    return "";
  }
}

namespace {

// Gives the bytes in hex and then as text, with a dot for what is not printable ASCII: 4D 0A
// becomes 4D 0A "M.". Both parts stop after the given number of bytes, and dots after the hex tell
// that more followed.
std::string Printable(std::span<const std::uint8_t> bytes, std::size_t most = 16) {
  std::string hex;
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02X", i == 0 ? "" : " ", bytes[i]);
    hex += pair;
    text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
  }
  if (bytes.size() > most) {
    hex += " ...";
  }
  return hex + " \"" + text + "\"";
}

std::string Text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What the record says, after its kind and target.
std::string Details(const Record& r, std::uint8_t pointerBits) {
  switch (r.kind) {
  case Kind::GetClassDevs:
    return "-> set " + Hex(r.result);
  case Kind::EnumInterfaces:
    return "set " + Hex(r.handle) + " member " + std::to_string(r.arg0);
  case Kind::GetInterfaceDetail:
    return "set " + Hex(r.handle) + " size " + std::to_string(r.arg0) + ", needs " +
           std::to_string(r.arg1) + (r.out.empty() ? "" : ": " + Text(r.out));
  case Kind::DestroyInfoList:
    return "set " + Hex(r.handle);
  case Kind::Open:
    return Text(r.in) + (r.ok() ? " -> handle " + Hex(r.result) : "");
  case Kind::Close:
    return "handle " + Hex(r.handle);
  case Kind::Read: {
    std::string text = "handle " + Hex(r.handle) + ", asked " + std::to_string(r.arg0) + ", got " +
                       std::to_string(r.arg1);
    // A reply is printed byte by byte, with its first byte named if it is a status. For a data
    // block only the number of samples is given, two bytes to a sample: 512 bytes are 256 samples.
    if (r.target == Target::ReplyPipe && !r.out.empty()) {
      text += ": " + Printable(r.out);
      const std::string status = status_byte_name(r.out[0]);
      if (!status.empty()) {
        text += " status " + std::string(1, static_cast<char>(r.out[0])) + ", " + status;
      }
    } else if (r.target == Target::DataPipe && !r.out.empty()) {
      text += " (" + std::to_string(r.out.size() / 2) + " samples)";
    }
    return text;
  }
  case Kind::Write: {
    std::string text = "handle " + Hex(r.handle) + ", " + std::to_string(r.arg0) + " bytes";
    if (!r.in.empty()) {
      text += ": " + Printable(r.in) + ", " + CommandName(r.in[0]);
    }
    return text;
  }
  case Kind::Control: {
    std::string text = "handle " + Hex(r.handle) + ", ";
    // Leaves before the decoding, so this line has no selector, length or bytes.
    if (r.arg0 == oxatrace::kResetPipeCode) {
      return text + "reset pipe";
    }
    const std::optional<oxatrace::RequestBlock> block = oxatrace::DecodeRequest(r, pointerBits);
    text += r.arg0 == oxatrace::kControlReadCode    ? "control read"
            : r.arg0 == oxatrace::kControlWriteCode ? "control write"
                                                    : "code " + Hex(r.arg0);
    if (block) {
      text += ", selector " + Hex(block->selector) + " length " + std::to_string(block->length);
      if (block->selector == oxatrace::kSelectorIdentity) {
        text += " (identity)";
      } else if (block->selector == oxatrace::kSelectorSampleRead && r.aux.size() == 6) {
        // Bytes 3 and 4 hold the count, low byte first: 00 02 gives 512. The size test before it
        // keeps both indexes in range.
        text += " (sample read, " + std::to_string(r.aux[3] | r.aux[4] << 8) + " bytes)";
      }
    }
    if (!r.out.empty()) {
      text += ": " + Printable(r.out);
    }
    return text;
  }
  case Kind::Message:
    return "\"" + Text(r.in) + "\" (GBK) -> " + std::to_string(r.result);
  }
  return "";
}

// Puts the index, start, duration and thread first, for example #3 0.001500 +2.000 ms T1(4242),
// then kind, target, details and outcome. Both show and the longest waits of stats use it, so
// their lines match.
std::string RecordLine(const Record& r, std::uint8_t pointerBits) {
  std::string line = "#" + std::to_string(r.index) + "  " + Seconds(r.startNs) + "  +" +
                     Duration(r.durationNs) + "  T" + std::to_string(r.threadOrdinal) + "(" +
                     std::to_string(r.thread) + ")  " + std::string(oxatrace::KindName(r.kind));
  const std::string_view target = oxatrace::TargetName(r.target);
  if (!target.empty()) {
    line += " " + std::string(target);
  }
  line += "  " + Details(r, pointerBits);
  line += r.ok() ? "  ok" : "  failed, " + ErrorName(r.error);
  return line;
}

std::string HeaderLine(const oxatrace::Header& h) {
  return "trace of OXAUSB " + h.libraryVersion + ", " +
         std::string(oxatrace::VariantName(h.variant)) + ", " + std::to_string(h.pointerBits) +
         "-bit, process " + std::to_string(h.pid) + ", started " + UtcText(h.startUtcNs);
}

// The damage, on standard error; the exit code.
int Verdict(const std::string& path, const oxatrace::Trace& trace) {
  if (trace.complete()) {
    return kExitOk;
  }
  // Reached only for a trace that is not complete, and needs badOffset to be set in that case, as
  // it is read without a test.
  error_line(path + ": " + trace.problem + " at offset " + std::to_string(*trace.badOffset) + " (" +
             std::to_string(trace.records.size()) + " complete records before it)");
  return kExitTrace;
}

int RunShow(const std::string& path) {
  const oxatrace::Trace trace = oxatrace::ReadTraceFile(path);
  if (trace.header) {
    std::printf("%s\n", HeaderLine(*trace.header).c_str());
    for (const Record& r : trace.records) {
      std::printf("%s\n", RecordLine(r, trace.header->pointerBits).c_str());
    }
  }
  // Empties stdout's buffer before Verdict writes to standard error, so that on a shared terminal
  // the damage comes after the records.
  std::fflush(stdout);
  return Verdict(path, trace);
}

int RunStats(const std::string& path) {
  const oxatrace::Trace trace = oxatrace::ReadTraceFile(path);
  if (!trace.header) {
    return Verdict(path, trace);
  }
  const TraceStats stats = trace_stats(trace);
  std::printf("%s\n", HeaderLine(*trace.header).c_str());
  std::printf("records %zu, threads %u, span %s s\n", trace.records.size(), stats.threads,
              Seconds(stats.spanNs).c_str());
  for (const auto& [kind, calls] : stats.calls) {
    std::printf("  %-34s %8" PRIu64 " calls  %6" PRIu64 " failed  longest %s\n",
                std::string(oxatrace::KindName(kind)).c_str(), calls.count, calls.failed,
                Duration(calls.longestNs).c_str());
  }
  std::printf("blocks %" PRIu64 ", samples %" PRIu64 ", overflows %" PRIu64 "\n", stats.blocks,
              stats.samples, stats.overflows);
  std::printf("status bytes:");
  if (stats.statuses.empty()) {
    std::printf(" none");
  }
  for (const auto& [status, count] : stats.statuses) {
    std::printf(" %c %" PRIu64, static_cast<char>(status), count);
  }
  std::printf("\nlongest waits:\n");
  for (const std::size_t index : stats.longest) {
    std::printf("  %s\n", RecordLine(trace.records[index], trace.header->pointerBits).c_str());
  }
  std::fflush(stdout);
  return Verdict(path, trace);
}

} // namespace

// Goes over the records once for the counts, then ranks them by duration. An empty trace gives
// zeros and empty lists.
TraceStats trace_stats(const oxatrace::Trace& trace) {
  TraceStats stats;
  std::vector<std::uint32_t> threads;
  for (const Record& r : trace.records) {
    TraceStats::Calls& calls = stats.calls[r.kind];
    ++calls.count;
    calls.failed += r.ok() ? 0u : 1u;
    calls.longestNs = std::max(calls.longestNs, r.durationNs);
    // Takes the latest end, not that of the last record, because calls on different threads can
    // overlap: one from 10 to 60 ns outlasts a later one from 20 to 25.
    stats.spanNs = std::max(stats.spanNs, r.startNs + r.durationNs);
    if (std::find(threads.begin(), threads.end(), r.threadOrdinal) == threads.end()) {
      threads.push_back(r.threadOrdinal);
    }
    // A failed or empty read is no block. A single odd byte at the end is not counted as a sample.
    if (r.kind == Kind::Read && r.target == Target::DataPipe && r.ok() && !r.out.empty()) {
      ++stats.blocks;
      stats.samples += r.out.size() / 2;
    }
    // Only the first byte of a reply is judged, so replies such as a model number, which start
    // with another character, are left out.
    if (r.kind == Kind::Read && r.target == Target::ReplyPipe && r.ok() && !r.out.empty() &&
        !status_byte_name(r.out[0]).empty()) {
      ++stats.statuses[r.out[0]];
      stats.overflows += r.out[0] == 'L' ? 1u : 0u;
    }
  }
  stats.threads = static_cast<unsigned>(threads.size());
  std::vector<std::size_t> order(trace.records.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  const std::size_t most = std::min<std::size_t>(5, order.size());
  // Sorts positions rather than records, so the trace stays as it is and only the leading places
  // are put in order. Records of equal duration may come in either order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(most), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      return trace.records[a].durationNs > trace.records[b].durationNs;
                    });
  stats.longest.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(most));
  return stats;
}

// The parser's options and callbacks hold references to options, so it must stay alive until
// parsing is done. Parsing fills it in, and run_trace then reads it.
CLI::App* add_trace_command(CLI::App& app, TraceOptions& options) {
  auto* trace = app.add_subcommand("trace", "Read a trace that the library wrote (OXAUSB_TRACE)");
  // Without a subcommand no callback would set action, so parsing refuses a bare trace.
  trace->require_subcommand(1);
  auto* show = trace->add_subcommand("show", "The recorded calls, one a line, with their times");
  show->add_option("file", options.file, "The trace file")->required()->type_name("FILE");
  show->callback([&options] { options.action = "show"; });
  auto* stats = trace->add_subcommand(
      "stats", "Calls, errors, blocks, samples, overflows, status bytes and the longest waits");
  stats->add_option("file", options.file, "The trace file")->required()->type_name("FILE");
  stats->callback([&options] { options.action = "stats"; });
  add_trace_export(*trace, options);
  trace->footer("A damaged or truncated trace is read up to its first bad record, whose offset "
                "is named; the exit code is then 4.");
  return trace;
}

int run_trace(const TraceOptions& options) {
  if (options.action == "show") {
    return RunShow(options.file);
  }
  if (options.action == "stats") {
    return RunStats(options.file);
  }
  // Anything but show and stats ends here, so a new action needs its own test above.
  return run_trace_export(options);
}

// The first run sets the variable and starts this program again with the same arguments. That
// second run gets here too, finds the variable equal to its own path and goes on with -1, which is
// what stops the chain.
int record_own_run(char** argv, const std::string& trace) {
  std::error_code error;
  // Both runs must arrive at the same text for the comparison below; the new process inherits the
  // working directory, so a relative name resolves alike.
  const std::string path = std::filesystem::absolute(trace, error).string();
  if (error) {
    error_line("--trace " + trace + ": " + error.message());
    return kExitUsage;
  }
  const char* already = std::getenv("OXAUSB_TRACE");
  if (already != nullptr && path == already) {
    return -1; // this is the run that records: go on
  }
  // The library reads OXAUSB_TRACE as it loads, so the run that records is a
  // new process of this program with the variable set.
#if defined(_WIN32)
  if (_putenv_s("OXAUSB_TRACE", path.c_str()) != 0) {
    error_line("--trace: the environment cannot be set");
    return kExitUsage;
  }
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  // A return value equal to the buffer size means that the path was cut off.
  if (length == 0 || length >= MAX_PATH) {
    error_line("--trace: this program's path cannot be found");
    return kExitUsage;
  }
  // _spawnv joins the arguments with spaces: quote those that hold any.
  std::vector<std::string> quoted;
  for (char** arg = argv; *arg != nullptr; ++arg) {
    const std::string text = *arg;
    // An empty argument needs quotes too, or it would vanish from the joined line and shift those
    // after it.
    quoted.push_back(text.find_first_of(" \t\"") == std::string::npos && !text.empty()
                         ? text
                         : "\"" + text + "\"");
  }
  // Filled only after quoted is complete: a growing vector can move its strings and leave earlier
  // c_str() pointers dangling.
  std::vector<const char*> args;
  for (const std::string& text : quoted) {
    args.push_back(text.c_str());
  }
  args.push_back(nullptr);
  // Waits for the new process and gives its exit code, or -1 if it could not be started.
  const intptr_t code = _spawnv(_P_WAIT, self, args.data());
  if (code < 0) {
    error_line("--trace: the recording run could not be started");
    return kExitCard;
  }
  return static_cast<int>(code);
#else
  if (::setenv("OXAUSB_TRACE", path.c_str(), 1) != 0) {
    error_line("--trace: the environment cannot be set");
    return kExitUsage;
  }
  ::execv("/proc/self/exe", argv);
  // execv returns only on failure. If it works, the new run takes over this process, and its exit
  // code is what the shell sees.
  error_line("--trace: the recording run could not be started");
  return kExitCard;
#endif
}

} // namespace oxatool
