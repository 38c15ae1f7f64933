// The tool's commands. Each returns the process exit code.
#pragma once

#include "commands/acquisition_plan.h"
#include "scope/server/scope_session.h"

namespace CLI {
class App;
}

namespace oxatool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCard = 1;    // the card or the library reported a failure
inline constexpr int kExitUsage = 2;   // bad command line
inline constexpr int kExitFile = 3;    // an output file could not be written
inline constexpr int kExitStalled = 4; // the card stopped sending (no block within --stall-timeout)
inline constexpr int kExitOverflow = 5; // the FIFO overflowed, with --fail-on-overflow

int run_check();
int run_info(bool json);
void add_acquire_options(CLI::App& command, AcquireOptions& options);
int run_acquire(const AcquireOptions& options);

// The options of `scope`, as given on the command line.
struct ScopeOptions {
  scope::CardRequest request;
  double full_scale = assume::kDefaultFullScaleVolts;
  int port = 8640;
  bool open = false;
  std::string listen; // "": 127.0.0.1 only
  std::string record_dir = ".";
  double stall_timeout = 5.0; // seconds a block may be late before the session ends as stalled
  bool quiet = false;
};
void add_scope_options(CLI::App& command, ScopeOptions& options);
int run_scope(const ScopeOptions& options);
// "oxausb <version>", then the library file, its version and its variant.
std::string version_text();

// "oxausb: <text>" on standard error.
void error_line(const std::string& text);

} // namespace oxatool
