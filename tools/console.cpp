/*
 * Turns the first Ctrl-C into a request to stop that the program polls, and lets a second one end
 * the process. Once installed, the handler counts presses in one atomic counter, and
 * interrupt_requested reads it. Nothing resets the counter, so a request holds for the rest of the
 * run.
 */
#include "console.h"

#include <atomic>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace oxatool {

namespace {

std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

constexpr char kStopping[] =
    "\noxausb: stopping after the current block (Ctrl-C again to abort at once)\n";

#if defined(_WIN32)
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  // A second Ctrl-C falls through to the default handler, which ends the process.
  if (interrupts.fetch_add(1) > 0) {
    return FALSE;
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kStopping, sizeof kStopping - 1, &written, nullptr);
  return TRUE;
}
#else
void on_sigint(int /*signal*/) {
  if (interrupts.fetch_add(1) > 0) {
    // With the default action back, the raised signal ends the process as a plain SIGINT would.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return;
  }
  // write() is safe in a signal handler; its result does not matter here.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
}
#endif

} // namespace

bool stderr_is_terminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

void install_interrupt_handler() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // Restarts blocking calls such as read after the handler, where they would otherwise fail with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
#endif
}

void ignore_broken_pipe() {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool interrupt_requested() {
  return interrupts.load() > 0;
}

} // namespace oxatool
