/*
 * Starts the tool as a child process with a chosen environment and gathers its output and the way
 * it ended. The constructor prepares the arguments and environment and then forks; the child
 * redirects its streams and becomes the tool. wait() collects the result and gives up pid_, so
 * signal() belongs before it. A child that was never waited for is killed and reaped by the
 * destructor. With a terminal, standard error arrives through terminal_fd_ instead of a file.
 */
#include "tool_runner.h"

#include "sample_files.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tooltest {

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::string& sim_card,
                         bool terminal) {
  const std::string dir = scratch_dir();
  out_path_ = dir + "/stdout";
  err_path_ = dir + "/stderr";

  // The given value goes in first and an inherited one is skipped, so the child sees the variable
  // once; 16 is the length of the compared prefix.
  std::vector<std::string> env_text = {"OXAUSB_SIM_CARD=" + sim_card};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OXAUSB_SIM_CARD=", 16) != 0) {
      env_text.emplace_back(*e);
    }
  }
  std::vector<std::string> argv_text = {OXAUSB_TOOL_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These hold pointers into argv_text and env_text, which must not change from here until execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // forkpty makes the new terminal the child's streams 0, 1 and 2; the child then replaces 0 and
  // 1, which leaves only standard error on it.
  pid_ = terminal ? forkpty(&terminal_fd_, nullptr, nullptr, nullptr) : fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    if (!terminal) {
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (terminal_fd_ >= 0) {
    close(terminal_fd_);
  }
}

void ToolProcess::signal(int number) const {
  kill(pid_, number);
}

ToolResult ToolProcess::wait() {
  if (terminal_fd_ >= 0) {
    char buffer[4096];
    // Drained before waitpid: a child blocked on a full terminal would never exit.
    for (;;) {
      const ssize_t n = read(terminal_fd_, buffer, sizeof buffer);
      if (n <= 0) {
        break; // EIO once the child has closed the terminal
      }
      terminal_text_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Keeps the destructor from killing a process number that may since belong to another process.
  pid_ = -1;
  ToolResult result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = read_text(out_path_);
  result.err = terminal_fd_ >= 0 ? terminal_text_ : read_text(err_path_);
  return result;
}

ToolResult run_tool(const std::vector<std::string>& args, const std::string& sim_card,
                    bool terminal) {
  return ToolProcess(args, sim_card, terminal).wait();
}

} // namespace tooltest
