#include "console/console.h"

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

// The first request's number (a signal, or a console event + 1000), 0 for none.
std::atomic<int> first_request{0};
std::atomic<int> requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

#if defined(_WIN32)
constexpr int kEventBase = 1000;
std::atomic<bool> finished{false};

constexpr char kStopping[] =
    "\noxausb: stopping after the current block (Ctrl-C again to abort at once)\n";

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  int none = 0;
  first_request.compare_exchange_strong(none, kEventBase + static_cast<int>(event));
  // A second Ctrl-C falls through to the default handler, which ends the process.
  if (requests.fetch_add(1) > 0 && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  if (event == CTRL_CLOSE_EVENT) {
    // The process ends when this returns: give the acquisition the time the
    // system allows (5 s) to stop the card and finish the files.
    for (int waited = 0; waited < 4500 && !finished.load(); waited += 10) {
      Sleep(10);
    }
    return TRUE;
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kStopping, sizeof kStopping - 1, &written, nullptr);
  return TRUE;
}
#else
template <std::size_t N> void say(const char (&text)[N]) {
  // write() is safe in a signal handler; its result does not matter here.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, N - 1);
}

void on_stop_signal(int number) {
  int none = 0;
  first_request.compare_exchange_strong(none, number); // before the count: see stop_reason
  if (requests.fetch_add(1) > 0) {
    std::signal(number, SIG_DFL);
    std::raise(number);
    return;
  }
  switch (number) {
  case SIGINT:
    say("\noxausb: stopping after the current block (Ctrl-C again to abort at once)\n");
    break;
  case SIGTERM:
    say("oxausb: SIGTERM: stopping after the current block\n");
    break;
  default:
    say("oxausb: SIGHUP: stopping after the current block\n");
    break;
  }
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

void install_stop_handlers() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(number, &action, nullptr);
  }
#endif
}

bool stop_requested() {
  return requests.load() > 0;
}

std::string stop_reason() {
  const int request = first_request.load();
#if defined(_WIN32)
  switch (request - kEventBase) {
  case CTRL_C_EVENT:
    return "Ctrl-C";
  case CTRL_BREAK_EVENT:
    return "Ctrl-Break";
  case CTRL_CLOSE_EVENT:
    return "console closed";
  default:
    return "";
  }
#else
  switch (request) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "";
  }
#endif
}

const char* stop_requests_text() {
#if defined(_WIN32)
  return "Ctrl-C, Ctrl-Break or closing the console";
#else
  return "SIGINT (Ctrl-C), SIGTERM or SIGHUP";
#endif
}

int stop_exit_code() {
#if defined(_WIN32)
  return 130;
#else
  return first_request.load() == SIGTERM ? 143 : 130;
#endif
}

void outputs_finished() {
#if defined(_WIN32)
  finished.store(true);
#endif
}

void ignore_broken_pipe() {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

} // namespace oxatool
