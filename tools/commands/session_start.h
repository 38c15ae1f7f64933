// What acquire and scope share about setting the card up and starting a
// session: Set_Card's refusals in words, ending a half-started session, the
// start time.
#pragma once

#include <string>

namespace oxatool {

// Check_Card's failure: its words and its result.
std::string check_failure_text(int check);
// Set_Card's failure, with what the user can do about it.
std::string setup_failure_text(int code, unsigned channel, unsigned gain);
// StartAD failed with `code`. With 2 or 5 the session exists all the same;
// with 3 it may: a second StartAD answers 6 when it does. Ends whatever
// session exists; returns StopAD's result, or -1 when there was none.
int end_failed_start(int code);
// Now, UTC, ISO 8601 with milliseconds.
std::string utc_time_text();

} // namespace oxatool
