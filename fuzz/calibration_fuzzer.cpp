// The calibration reply's conversion, checked against a conversion written
// here from the reply's grammar: leading white space (space, 0x09 to 0x0D),
// one optional sign, digits that may hold one point, an optional exponent (e,
// E, d or D, an optional sign, digits); the number ends at the first byte that
// does not fit, and text without a digit gives 0.0. The number so found goes
// to the C library's strtod, which rounds correctly: the two share no code.
//
// Each input is the card's reply to "C" (its first 16 bytes, all the library
// reads), through Get_CARD_PARA over the simulated card; the whole input is
// also converted directly, and checked when it is at most 40 bytes long (the
// library keeps 40 significant digits; longer texts are checked for memory
// and undefined-behaviour faults only).
#include "card/card.h"
#include "fuzz_card.h"
#include "oxausb.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using fuzz::IsDigit;
using fuzz::IsSpace;

constexpr std::size_t ReplyLength = 16;
constexpr std::size_t CheckedTextLength = 40;

double GrammarValue(const char* text) {
  std::size_t i = 0;
  while (IsSpace(text[i])) {
    ++i;
  }
  std::string number;
  if (text[i] == '+' || text[i] == '-') {
    number += text[i++];
  }
  bool digits = false;
  bool point = false;
  for (;; ++i) {
    if (IsDigit(text[i])) {
      digits = true;
      number += text[i];
    } else if (text[i] == '.' && !point) {
      point = true;
      number += '.';
    } else {
      break;
    }
  }
  if (!digits) {
    return 0.0;
  }
  const char mark = text[i];
  if (mark == 'e' || mark == 'E' || mark == 'd' || mark == 'D') {
    std::size_t j = i + 1;
    std::string exponent = "e";
    if (text[j] == '+' || text[j] == '-') {
      exponent += text[j++];
    }
    if (IsDigit(text[j])) {
      while (IsDigit(text[j])) {
        exponent += text[j++];
      }
      number += exponent;
    }
  }
  return std::strtod(number.c_str(), nullptr);
}

// Bit for bit: the sign of a zero counts.
void Expect(double got, const char* text, const char* where) {
  const double want = GrammarValue(text);
  if (std::memcmp(&got, &want, sizeof got) != 0) {
    std::fprintf(stderr, "%s: \"%s\" gave %a, the grammar gives %a\n", where, text, got, want);
    std::abort();
  }
}

int AttachCard(const oxasim::Bytes& reply) {
  oxasim::CardConfig config;
  config.identity = 25; // holds a calibration value
  config.calibrationReply = reply;
  return fuzz::AttachFreshCard(config);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double direct = ParseDecimal(text.c_str());
  if (std::strlen(text.c_str()) <= CheckedTextLength) {
    Expect(direct, text.c_str(), "ParseDecimal");
  }
  if (size == 0) {
    return 0; // the card sends no empty reply
  }
  const std::size_t replyLength = size < ReplyLength ? size : ReplyLength;
  AttachCard(oxasim::Bytes(data, data + replyLength));
  double value = -12345.0;
  Get_CARD_PARA(&value);
  oxasim::Reset();
  const std::string reply(text, 0, replyLength);
  Expect(value, reply.c_str(), "Get_CARD_PARA");
  return 0;
}
