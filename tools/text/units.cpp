/*
 * Parses typed quantities in two steps: split_number cuts off and checks the leading number, then
 * each parser interprets the text left over as a unit or prefix. The number travels on as text,
 * not as a double, so that scaled can attach the power of ten before converting. A failure at any
 * step is an empty optional, and so is a leftover that no unit matches.
 */
#include "text/units.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace oxatool {

namespace {

// The leading decimal number of `text` and what follows it. No sign, no
// hexadecimal, no infinity or NaN: only digits with at most one point and an
// optional exponent.
std::optional<std::pair<std::string_view, std::string_view>> split_number(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.')) {
    ++end;
  }
  // An exponent counts only if a digit follows: "2e3" is taken whole, while "2e" leaves "e"
  // behind, which no parser accepts as a unit.
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    std::size_t at = end + 1;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      ++at;
    }
    if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
      end = at;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
        ++end;
      }
    }
  }
  double value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + end, value);
  // The scan above lets several points through; from_chars stops at the second, so "1.2.3" fails
  // the `stop` test. A leading sign or empty text leaves `end` at 0, and "1e999" is out of range.
  if (end == 0 || ec != std::errc() || stop != text.data() + end || !std::isfinite(value)) {
    return std::nullopt;
  }
  // Both views point into the caller's text, which must outlive them.
  return std::pair{text.substr(0, end), text.substr(end)};
}

std::optional<double> finite(double value) {
  return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

// The power of ten of an SI prefix.
std::optional<int> si_power(std::string_view prefix) {
  if (prefix.empty()) {
    return 0;
  }
  if (prefix == "k" || prefix == "K") {
    return 3;
  }
  if (prefix == "M") {
    return 6;
  }
  if (prefix == "G") {
    return 9;
  }
  return std::nullopt;
}

// `number` times 10^power, rounded once: "102.4" and 3 read as "102.4e3", so
// that "102.4k" is exactly 102400.
std::optional<double> scaled(std::string_view number, int power) {
  std::string text(number);
  // A number with its own exponent cannot take a second one, so it is multiplied instead: "1e3"
  // with power 3 gives 1000 * 1000.
  if (text.find_first_of("eE") != std::string::npos) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return finite(value * std::pow(10.0, power));
  }
  text.push_back('e');
  text.append(std::to_string(power));
  double value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && stop == text.data() + text.size() ? finite(value) : std::nullopt;
}

} // namespace

std::optional<double> parse_rate(std::string_view text) {
  const auto number = split_number(text);
  if (!number) {
    return std::nullopt;
  }
  std::string_view rest = number->second;
  // Removing the suffix first leaves just the prefix: "10kHz" has the rest "kHz", then "k", and is
  // read as "10e3". For "500Hz" nothing remains, which is power 0.
  if (rest.size() >= 2 &&
      (rest.substr(rest.size() - 2) == "Hz" || rest.substr(rest.size() - 2) == "hz")) {
    rest.remove_suffix(2);
  }
  const auto power = si_power(rest);
  return power ? scaled(number->first, *power) : std::nullopt;
}

std::optional<double> parse_duration(std::string_view text) {
  const auto number = split_number(text);
  if (!number) {
    return std::nullopt;
  }
  const std::string_view unit = number->second;
  // Milliseconds are a power of ten and go through the exponent: "500ms" is read as "500e-3", 0.5
  // seconds.
  if (unit == "ms") {
    return scaled(number->first, -3);
  }
  double factor = 0;
  if (unit.empty() || unit == "s") {
    factor = 1;
  } else if (unit == "m" || unit == "min") {
    factor = 60;
  } else if (unit == "h") {
    factor = 3600;
  } else {
    return std::nullopt;
  }
  // 60 and 3600 are no powers of ten, so they multiply the converted number: "1.5h" is 1.5 * 3600
  // = 5400. The product can overflow, hence the second finite check.
  const auto seconds = scaled(number->first, 0);
  return seconds ? finite(*seconds * factor) : std::nullopt;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t whole = 0;
  // Digits too large for 64 bits fail here and go on to the path through double, which refuses
  // them as well.
  if (const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
      ec == std::errc() && stop == text.data() + text.size()) {
    return whole; // plain digits: exact at any size
  }
  const auto number = split_number(text);
  if (!number) {
    return std::nullopt;
  }
  const auto power = si_power(number->second);
  const auto value_or = power ? scaled(number->first, *power) : std::nullopt;
  if (!value_or) {
    return std::nullopt;
  }
  const double value = *value_or;
  // 2^64 and above do not fit; a fraction is no count.
  if (!(value < 18446744073709551616.0) || value != std::floor(value)) {
    return std::nullopt;
  }
  // The cast is defined only because the value is below 2^64, and not negative since split_number
  // takes no sign. "1.5k" arrives here as 1500; "1.2345k" was 1234.5 and has been refused.
  return static_cast<std::uint64_t>(value);
}

} // namespace oxatool
