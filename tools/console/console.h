// The console: whether standard error is a terminal, and the requests to
// stop: SIGINT, SIGTERM and SIGHUP on Linux; Ctrl-C, Ctrl-Break and closing
// the console window on Windows.
#pragma once

#include <string>

namespace oxatool {

bool stderr_is_terminal();

// From now on the first stop request only asks the acquisition to stop (see
// stop_requested); a second one ends the program at once.
void install_stop_handlers();
bool stop_requested();
// What asked to stop ("SIGTERM", "Ctrl-C", ...), or "" when nothing did.
std::string stop_reason();
// The requests this system knows, in words: "SIGINT (Ctrl-C), SIGTERM or SIGHUP".
const char* stop_requests_text();
// 143 after SIGTERM, else 130.
int stop_exit_code();
// Every output is finished. On Windows, closing the console waits for this
// (for a few seconds) before the system ends the process.
void outputs_finished();

// A write to a closed pipe then fails like any other write (EPIPE) instead
// of ending the program with SIGPIPE. Nothing to do on Windows.
void ignore_broken_pipe();

} // namespace oxatool
