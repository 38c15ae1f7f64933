// The library's result codes in words.
#pragma once

#include <string>

namespace oxatool {

// Check_Card's result (0, 256 to 259).
std::string check_result_text(int result);
// A one-byte result code of Set_Card, GetData, GetDataOnce or StopAD.
std::string result_text(int code);
// StartAD's result code: 6 means that a session already exists.
std::string start_result_text(int code);
// "<what> failed with code N: <words>".
std::string failure_text(const std::string& what, int code);
// What one of the library's message-box texts (in UTF-8) means, in English;
// "" for a text it does not show.
std::string library_message_meaning(const std::string& text);

} // namespace oxatool
