// Small helpers for writing numbers and JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxatool {

// The shortest text that reads back as exactly `value`.
std::string number_text(double value);
// `value` for people: at most three decimals, no trailing zeros.
std::string human_number(double value);
// A list of numbers joined by `separator`.
std::string number_list(const std::vector<double>& values, std::string_view separator);

// Builds one JSON object, member by member, in the order given.
class JsonObject {
public:
  JsonObject& add(std::string_view key, std::string_view text);
  JsonObject& add(std::string_view key, const char* text) {
    return add(key, std::string_view(text));
  }
  JsonObject& add(std::string_view key, double number);
  JsonObject& add(std::string_view key, long long number);
  JsonObject& add(std::string_view key, int number) {
    return add(key, static_cast<long long>(number));
  }
  JsonObject& add(std::string_view key, bool flag);
  JsonObject& add(std::string_view key, const std::vector<double>& numbers);
  JsonObject& add(std::string_view key, const std::vector<int>& numbers);
  JsonObject& add(std::string_view key, const std::vector<std::uint64_t>& numbers);
  // `object` as a member, indented one level deeper.
  JsonObject& add(std::string_view key, const JsonObject& object);
  JsonObject& add_null(std::string_view key);
  // The object as indented text, ending with a newline.
  std::string text() const;

private:
  JsonObject& member(std::string_view key, std::string value);
  std::vector<std::string> members_;
};

std::string json_string(std::string_view text);

} // namespace oxatool
