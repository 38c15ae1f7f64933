/*
 * Puts refusals of the card's calls into words, ends a session that a failed StartAD may have left
 * open, and formats the current time; only end_failed_start calls the card library itself.
 */
#include "commands/session_start.h"

#include "text/result_text.h"

#include <oxausb.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace oxatool {

std::string check_failure_text(int check) {
  return check_result_text(check) + " (Check_Card returned " + std::to_string(check) + ")";
}

std::string setup_failure_text(int code, unsigned channel, unsigned gain) {
  const std::string why = " (code " + std::to_string(code) + ": " + result_text(code) + ")";
  if (code == 7) {
    return "Set_Card refused channel " + std::to_string(channel) + why + "; channels are 0-31";
  }
  if (code == 8) {
    return "Set_Card refused gain " + std::to_string(gain) + why +
           "; accepted gains: 1, 2, 4, 5, 8, 10, 16, 20, 50, 100, 200, 500, 1000";
  }
  return failure_text("Set_Card", code);
}

int end_failed_start(int code) {
  if (code == 3) {
    // A second 3 means that there is no session to stop. Any other answer goes on to StopAD, which
    // also ends a session that this very call opened.
    if (StartAD() == 3) {
      return -1;
    }
  } else if (code != 2 && code != 5) {
    return -1;
  }
  return StopAD();
}

std::string utc_time_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The date and time take 19 characters, so the fraction is written over their ending null, as
  // .045Z for 45 ms.
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

} // namespace oxatool
