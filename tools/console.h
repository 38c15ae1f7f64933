// The console: whether standard error is a terminal, and Ctrl-C.
#pragma once

namespace oxatool {

bool stderr_is_terminal();

// From now on the first Ctrl-C only asks the acquisition to stop (see
// interrupt_requested); a second one ends the program at once.
void install_interrupt_handler();
bool interrupt_requested();

// A write to a closed pipe then fails like any other write (EPIPE) instead
// of ending the program with SIGPIPE. Nothing to do on Windows.
void ignore_broken_pipe();

} // namespace oxatool
