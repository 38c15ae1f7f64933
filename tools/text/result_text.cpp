/*
 * Turns numeric results and message texts into English through fixed tables. The same number can
 * mean different things depending on the call it came from, so the caller has to pick the function
 * that matches the call. An unlisted code still gets a generic phrase, while an unlisted message
 * gives an empty string.
 */
#include "text/result_text.h"

namespace oxatool {

std::string check_result_text(int result) {
  switch (result) {
  case 0:
    return "a supported card answers";
  case 256:
    return "a card answers, but its identity is not supported";
  case 257:
    return "no card found (its reply pipe did not open)";
  case 258:
    return "the card's control channel did not open";
  case 259:
    return "reading the card's identity failed";
  default:
    return "unexpected result " + std::to_string(result);
  }
}

std::string result_text(int code) {
  switch (code) {
  case 0:
    return "success";
  case 2:
    return "a pipe could not be opened: no card found, or its pipe did not open";
  case 3:
    return "the card's control channel could not be opened";
  case 4:
    return "the read request failed";
  case 5:
    return "writing a command to the card failed";
  case 6:
    return "reading from the card failed";
  case 7:
    return "an argument is out of range";
  case 8:
    return "the gain is not accepted by the library";
  case 102:
    return "the card's FIFO overflowed: samples were lost";
  default:
    // The number is left out here; failure_text puts it in front of these words.
    return "unknown result code";
  }
}

std::string start_result_text(int code) {
  // Codes 6 and 3 are caught before the general table, which would call 6 a failed read and 3 a
  // control channel failure only.
  if (code == 6) {
    return "an acquisition session already exists";
  }
  if (code == 3) {
    return "the card's control channel could not be opened, or the session could not be made";
  }
  return result_text(code);
}

std::string failure_text(const std::string& what, int code) {
  // The words come from result_text, so StartAD's own meaning of 6 is not applied. "GetData" and 4
  // give "GetData failed with code 4: the read request failed".
  return what + " failed with code " + std::to_string(code) + ": " + result_text(code);
}

std::string library_message_meaning(const std::string& text) {
  struct Meaning {
    const char* text;
    const char* meaning;
  };
  static constexpr Meaning kMeanings[] = {
      {"单片机设置放大倍数不正确!", "the gain the card's microcontroller set is not correct"},
      {"单片机收到放大倍数不正确!", "the gain the card's microcontroller received is not correct"},
      {"采集卡运行已经超时!", "the card's run has timed out"},
      {"关闭事件句柄失败", "closing an event handle failed"},
      {"设置退出事件出错!", "setting the session's exit event failed"},
      {"等待退出事件出错!", "waiting for the session's exit event failed"},
      {"关闭句柄失败", "closing the monitor thread's handle failed"},
  };
  for (const Meaning& m : kMeanings) {
    // The whole text must match byte for byte, down to a final exclamation mark.
    if (text == m.text) {
      return m.meaning;
    }
  }
  return {};
}

} // namespace oxatool
