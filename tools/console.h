// The console: whether standard error is a terminal, and Ctrl-C.
#pragma once

namespace oxatool {

bool stderr_is_terminal();

// From now on the first Ctrl-C only asks the acquisition to stop (see
// interrupt_requested); a second one ends the program at once.
void install_interrupt_handler();
bool interrupt_requested();

} // namespace oxatool
