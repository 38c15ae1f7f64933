#include "card/card_facts.h"
#include "card/library_file.h"
#include "commands/commands.h"
#include "commands/session_start.h"
#include "console/console.h"
#include "scope/server/library_messages.h"
#include "scope/server/scope_server.h"
#include "text/json_text.h"
#include "text/result_text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h> // after windows.h, which it needs
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace oxatool {

namespace {

// Hands the address to the desktop's browser; says so when it cannot.
// `child_stderr`: the standard error to give the opener (-1: this one).
void open_in_browser(const std::string& url, [[maybe_unused]] int child_stderr) {
#if defined(_WIN32)
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    error_line("scope: could not ask the desktop to open the page: open " + url + " yourself");
  }
#else
  // No shell: the address is one argument of xdg-open, whatever it holds.
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  // The opener (and a browser it starts) must not hold our standard error's
  // pipe open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_stderr >= 0) {
    posix_spawn_file_actions_adddup2(&actions, child_stderr, STDERR_FILENO);
  }
  const int spawned = posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    error_line("scope: xdg-open is not there: open " + url + " yourself");
    return;
  }
  std::thread([child] {
    int status = 0;
    waitpid(child, &status, 0);
  }).detach();
#endif
}

bool is_loopback(const std::string& address) {
  return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

} // namespace

int run_scope(const ScopeOptions& o) {
  const std::string address = o.listen.empty() ? "127.0.0.1" : o.listen;
  std::error_code ec;
  if (!std::filesystem::is_directory(o.record_dir, ec)) {
    error_line("scope: --record-dir '" + o.record_dir + "' is not a folder");
    return kExitUsage;
  }
  const int check = check_card();
  if (check != 0) {
    error_line("scope: " + check_failure_text(check));
    return kExitCard;
  }
  const CardFacts facts = read_card_facts();
  scope::ScopeSession session(check, facts, loaded_library(), o.full_scale, o.record_dir,
                              OXAUSB_TOOL_VERSION, o.stall_timeout);
  // From before the first StartAD, whose messages the card may answer with.
  std::optional<scope::LibraryMessages> library_messages;
  library_messages.emplace([&session](const std::string& text, scope::LibraryMessages::Seen seen) {
    using Seen = scope::LibraryMessages::Seen;
    const std::string meaning = library_message_meaning(text);
    const std::string said = meaning.empty() ? text : text + " (" + meaning + ")";
    switch (seen) {
    case Seen::Line:
      session.library_message(said, true);
      break;
    case Seen::Shown:
      session.library_message(said + "; the message box waits for OK on this computer", false);
      break;
    case Seen::Dismissed:
      session.library_message("message box dismissed: " + text, false);
      break;
    }
  });
  const std::string problem = session.start(o.request);
  if (!problem.empty()) {
    error_line("scope: " + problem);
    return kExitCard;
  }
  install_stop_handlers();

  scope::ServerOptions server_options;
  server_options.address = address;
  server_options.port = o.port;
  server_options.loopback = o.listen.empty();
  if (!o.listen.empty()) {
    server_options.token = scope::random_token();
  }
  scope::ScopeServer server(session, server_options);
  const int port = server.bind();
  if (port < 0) {
    session.stop();
    error_line("scope: cannot serve on " + address + " port " + std::to_string(o.port) +
               " (in use, or not an address of this machine): give another --port");
    return kExitFile;
  }
  // Every address of this machine: this machine can use 127.0.0.1, others its name.
  const bool any = address == "0.0.0.0" || address == "::";
  const std::string host = is_loopback(address) || any ? "127.0.0.1" : address;
  std::string url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                    ":" + std::to_string(port) + "/";
  if (!server_options.token.empty()) {
    url += "?token=" + server_options.token;
    error_line("warning: --listen " + address +
               ": the page can be reached from other machines; it needs the token in this "
               "address, and the traffic is not encrypted" +
               (any ? std::string(" (from another machine, put this machine's name or address "
                                  "in place of 127.0.0.1)")
                    : std::string()));
  }
  const scope::SessionState state = session.state();
  if (!o.quiet) {
    error_line("scope: " + human_number(state.info.rate_hz) + " Hz (first word " +
               std::to_string(state.first_word) + "), " + std::to_string(state.info.scan_size()) +
               " channel(s) from channel " + std::to_string(o.request.first_channel) + ", gain " +
               std::to_string(o.request.gain) + "; recordings go to " + o.record_dir);
  }
  error_line("scope: serving " + url + " (stop with " + stop_requests_text() + ")");
  std::fflush(stderr);
  std::thread serving([&server] { server.serve(); });
  if (o.open) {
    open_in_browser(url, library_messages->original_stderr());
  }
  // A session that ends on its own (stalled, GetData failed) is said here
  // and in the page, which can start a new one: the tool runs until stopped.
  std::uint64_t said = session.messages_after(0).size();
  const auto say_new = [&] {
    for (const scope::Message& m : session.messages_after(said)) {
      said = m.number;
      if (m.on_stderr) {
        continue; // the library's own line, there already
      }
      if (!o.quiet || m.failure || m.library) {
        error_line("scope: " + m.text);
      }
    }
  };
  while (!stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    say_new();
  }
  server.stop();
  serving.join();
  if (library_messages->box_waiting()) {
    error_line("scope: a message box of the library waits for OK on this computer; the session "
               "ends (StopAD) once it is dismissed");
  }
  const int stop = session.stop();
  say_new();
  outputs_finished();
  const scope::SessionState last = session.state();
  int code = stop_exit_code();
  if (last.end == RunEnd::Stalled) {
    error_line("scope: stalled: the session was stopped (" +
               (last.stop_result < 0 ? std::string("StopAD not called")
                                     : "StopAD " + std::to_string(last.stop_result)) +
               ") and every recording finished");
    code = kExitStalled;
  } else if (last.end == RunEnd::CardError ||
             (last.end == RunEnd::Running && !last.problem.empty())) {
    // GetData failed, or the last set-up from the page did: nothing ran at the end.
    error_line("scope: " + last.problem);
    code = kExitCard;
  } else if (stop > 0) {
    error_line("scope: " + failure_text("StopAD", stop));
    code = kExitCard;
  }
  if (session.overflows() > 0) {
    error_line("warning: the card's FIFO overflowed " + std::to_string(session.overflows()) +
               " time(s): samples were lost");
  }
  if (code == stop_exit_code()) {
    error_line("stopped: the session is ended (StopAD) and every recording finished (" +
               stop_reason() + ")");
  }
  if (session.stuck()) {
    // The read that nothing could cancel still holds its thread in the
    // library: end without waiting for it (every recording is finished).
    library_messages.reset(); // what is still in standard error's pipe
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

} // namespace oxatool
