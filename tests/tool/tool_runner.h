// Runs the built oxausb binary with OXAUSB_SIM_CARD set, as a user would.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tooltest {

struct ToolResult {
  int exit_code = -1; // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// One run of the tool; standard output and error go to files, standard input
// is /dev/null.
class ToolProcess {
public:
  // `sim_card` is the value of OXAUSB_SIM_CARD. With `terminal`, standard error
  // is a pseudo-terminal (its output is collected into err).
  ToolProcess(const std::vector<std::string>& args, const std::string& sim_card,
              bool terminal = false);
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  void signal(int number) const;
  ToolResult wait();

private:
  pid_t pid_ = -1;
  int terminal_fd_ = -1;
  std::string out_path_, err_path_;
  std::string terminal_text_;
};

ToolResult run_tool(const std::vector<std::string>& args, const std::string& sim_card = "",
                    bool terminal = false);

} // namespace tooltest
