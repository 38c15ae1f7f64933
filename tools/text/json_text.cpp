/*
 * Builds JSON text by hand: each value is first turned into a finished fragment, JsonObject stores
 * it behind its escaped key, and text() joins the fragments in the order they were added. Nothing
 * is checked afterwards, so each add overload has to deliver valid JSON itself. Because fragments
 * are plain strings, a nested object is just its own text, indented further.
 */
#include "text/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace oxatool {

namespace {

// The integers as a JSON array, each as std::to_string writes it.
template <typename Integer> std::string integer_array(const std::vector<Integer>& numbers) {
  std::string list = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    list += i > 0 ? ", " : "";
    list += std::to_string(numbers[i]);
  }
  list += ']';
  return list;
}

} // namespace

std::string number_text(double value) {
  // JSON has no infinity or NaN, so both are written as null; in a list the element keeps its
  // place.
  if (!std::isfinite(value)) {
    return "null";
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("null");
}

std::string human_number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  std::string text = buffer;
  // 100 is "100.000" here: the loop stops at the point, so the number's own zeros stay, and the
  // point goes next.
  while (text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  // A small negative such as -0.0001 was rounded to "-0.000" and trimmed to "-0".
  return text == "-0" ? "0" : text;
}

std::string number_list(const std::vector<double>& values, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    text += number_text(values[i]);
  }
  return text;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, because a signed char from 0x80 up would be negative and pass the control
    // character test below; as it is, UTF-8 bytes are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::member(std::string_view key, std::string value) {
  // Only the key is escaped here; `value` must already be JSON. A key added twice is written
  // twice.
  members_.push_back(json_string(key) + ": " + value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view key, std::string_view text) {
  return member(key, json_string(text));
}
JsonObject& JsonObject::add(std::string_view key, double number) {
  return member(key, number_text(number));
}
JsonObject& JsonObject::add(std::string_view key, long long number) {
  return member(key, std::to_string(number));
}
JsonObject& JsonObject::add(std::string_view key, bool flag) {
  return member(key, flag ? "true" : "false");
}
JsonObject& JsonObject::add(std::string_view key, const std::vector<double>& numbers) {
  std::string list = "[";
  list += number_list(numbers, ", ");
  list += ']';
  return member(key, std::move(list));
}
JsonObject& JsonObject::add(std::string_view key, const std::vector<int>& numbers) {
  return member(key, integer_array(numbers));
}
JsonObject& JsonObject::add(std::string_view key, const std::vector<std::uint64_t>& numbers) {
  return member(key, integer_array(numbers));
}
JsonObject& JsonObject::add(std::string_view key, const JsonObject& object) {
  std::string nested = object.text();
  nested.pop_back(); // its final newline
  std::string indented;
  // The only newlines in `nested` are layout, as json_string escapes those inside strings, so
  // indenting after each cannot alter a value.
  for (char c : nested) {
    indented += c;
    if (c == '\n') {
      indented += "  ";
    }
  }
  return member(key, std::move(indented));
}
JsonObject& JsonObject::add_null(std::string_view key) {
  return member(key, "null");
}

std::string JsonObject::text() const {
  std::string out = "{\n";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // JSON allows no comma after the last member.
    out += "  " + members_[i] + (i + 1 < members_.size() ? ",\n" : "\n");
  }
  return out + "}\n";
}

} // namespace oxatool
