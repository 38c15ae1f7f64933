// oxausb trace: show, stats and export of a trace file; acquire --trace.
#pragma once

#include "trace/trace_reader.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace oxatool {

inline constexpr int kExitTrace = 4; // the trace file is damaged or truncated

struct TraceOptions {
  std::string action; // "show", "stats", "export"
  std::string file;
  std::string output;
  std::string format;
  std::string meta;
  bool codes = false;
  double full_scale = 10.0;
};

CLI::App* add_trace_command(CLI::App& app, TraceOptions& options);
void add_trace_export(CLI::App& trace, TraceOptions& options);
int run_trace(const TraceOptions& options);
int run_trace_export(const TraceOptions& options);

// acquire --trace FILE: runs this program again with OXAUSB_TRACE set to FILE
// made absolute, and gives its exit code; -1 in that second run, which goes on.
int record_own_run(char** argv, const std::string& trace);

// What a status byte means ("" for a byte that is none).
std::string status_byte_name(std::uint8_t status);

struct TraceStats {
  struct Calls {
    std::uint64_t count = 0;
    std::uint64_t failed = 0;
    std::uint64_t longestNs = 0;
  };
  std::map<oxatrace::Kind, Calls> calls;
  std::uint64_t blocks = 0;  // successful reads of PIPE02 with bytes
  std::uint64_t samples = 0; // in those
  std::uint64_t overflows = 0;
  std::map<std::uint8_t, std::uint64_t> statuses; // status byte: how often the card sent it
  std::uint64_t spanNs = 0;
  unsigned threads = 0;
  std::vector<std::size_t> longest; // record indexes, longest call first
};
TraceStats trace_stats(const oxatrace::Trace& trace);

} // namespace oxatool
