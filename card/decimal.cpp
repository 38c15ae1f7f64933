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
  // The accepted form is copied, normalised (exponent letter 'e', no sign on
  // the mantissa), so that the digits can be converted with correct rounding
  // by a locale-independent converter.
  char normal[64];
  std::size_t length = 0;
  std::size_t digits = 0;
  const auto append = [&](char c) {
    if (length + 1 < sizeof normal) {
      normal[length++] = c;
    }
  };
  // Long digit runs beyond what the buffer holds are summarised by the exponent.
  long dropped = 0;
  bool seenPoint = false;
  for (;; ++p) {
    if (IsDigit(*p)) {
      ++digits;
      if (length + 12 < sizeof normal) {
        append(*p);
      } else if (!seenPoint) {
        ++dropped;
      }
    } else if (*p == '.' && !seenPoint) {
      seenPoint = true;
      append('.');
    } else {
      break;
    }
  }
  if (digits == 0) {
    return 0.0;
  }
  long exponent = dropped;
  const char* e = p;
  if (*e == 'e' || *e == 'E' || *e == 'd' || *e == 'D') {
    ++e;
    bool exponentNegative = false;
    if (*e == '+' || *e == '-') {
      exponentNegative = *e == '-';
      ++e;
    }
    if (IsDigit(*e)) {
      long value = 0;
      for (; IsDigit(*e); ++e) {
        if (value < 100000) {
          value = value * 10 + (*e - '0');
        }
      }
      exponent += exponentNegative ? -value : value;
    }
  }
  char exponentText[16];
  const auto [end, ec] = std::to_chars(exponentText, exponentText + sizeof exponentText, exponent);
  append('e');
  for (const char* c = exponentText; c != end && ec == std::errc(); ++c) {
    append(*c);
  }
  double value = 0.0;
  const auto parsed = std::from_chars(normal, normal + length, value, std::chars_format::general);
  if (parsed.ec == std::errc::result_out_of_range) {
    value = exponent > 0 ? HUGE_VAL : 0.0;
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
