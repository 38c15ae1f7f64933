#include "card/card.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

bool IsSpace(char c) {
  return c == ' ' || (c >= '\x09' && c <= '\x0D');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

const char* SkipSpace(const char* text) {
  while (IsSpace(*text)) {
    ++text;
  }
  return text;
}

} // namespace

double ParseDecimal(const char* text) {
  const char* p = SkipSpace(text);
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The significant digits are gathered without the point, and `exponent`
  // places them: value = digits x 10^exponent. Leading zeros are not kept,
  // digits beyond what the buffer holds only move the exponent (before the
  // point) or are dropped (after it): forty significant digits round
  // correctly for every text that the card's 16 bytes can hold.
  constexpr std::size_t MaxDigits = 40;
  char digits[MaxDigits + 24];
  std::size_t kept = 0;
  bool anyDigit = false;
  bool seenPoint = false;
  // The position of the digits is bounded by the text's length; the exponent's
  // own digits stop counting at a bound far beyond any text's length, so that
  // a bounded exponent still lands on the same side of the double range.
  long long exponent = 0;
  constexpr long long ExponentLimit = 1LL << 50;
  for (;; ++p) {
    if (IsDigit(*p)) {
      anyDigit = true;
      if (kept == 0 && *p == '0') {
        exponent -= seenPoint ? 1 : 0;
      } else if (kept < MaxDigits) {
        digits[kept++] = *p;
        exponent -= seenPoint ? 1 : 0;
      } else if (!seenPoint) {
        ++exponent;
      }
    } else if (*p == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (!anyDigit) {
    return 0.0;
  }
  if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
    const char* e = p + 1;
    bool exponentNegative = false;
    if (*e == '+' || *e == '-') {
      exponentNegative = *e == '-';
      ++e;
    }
    if (IsDigit(*e)) {
      long long value = 0;
      for (; IsDigit(*e); ++e) {
        if (value < ExponentLimit) {
          value = value * 10 + (*e - '0');
        }
      }
      exponent += exponentNegative ? -value : value;
    }
  }
  if (kept == 0) {
    return negative ? -0.0 : 0.0;
  }
  digits[kept] = 'e';
  const auto written = std::to_chars(digits + kept + 1, digits + sizeof digits, exponent);
  double value = 0.0;
  const auto parsed = std::from_chars(digits, written.ptr, value, std::chars_format::scientific);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Beyond the double range: too large, or too small to be told from zero.
    value = exponent + static_cast<long long>(kept) > 0 ? HUGE_VAL : 0.0;
  }
  return negative ? -value : value;
}

int ParseInteger(const char* text) {
  const char* p = SkipSpace(text);
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  long long value = 0;
  for (; IsDigit(*p); ++p) {
    if (value <= INT_MAX) {
      value = value * 10 + (*p - '0');
    }
  }
  if (value > INT_MAX) {
    value = INT_MAX;
  }
  return static_cast<int>(negative ? -value : value);
}
