// The model number's conversion, checked against the reply's grammar: leading
// white space (space, 0x09 to 0x0D), one optional sign, decimal digits up to
// the first byte that is no digit; no digits give 0. Each input is converted
// directly (a value beyond int is only checked for its sign), and its first
// two bytes are the card's reply to "M" through Get_CARDTYPEINFO over the
// simulated card: models 1 to 28 but 16 fill the record, any other number
// writes -1 into ChannelCount and touches nothing else.
#include "card/card.h"
#include "fuzz_card.h"
#include "oxausb.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using fuzz::IsDigit;
using fuzz::IsSpace;

constexpr std::size_t ReplyLength = 2;
constexpr std::size_t ListLength = 10;

struct GrammarNumber {
  bool negative = false;
  std::optional<long long> value; // empty: beyond int
};

GrammarNumber GrammarInteger(const char* text) {
  std::size_t i = 0;
  while (IsSpace(text[i])) {
    ++i;
  }
  GrammarNumber number;
  if (text[i] == '+' || text[i] == '-') {
    number.negative = text[i++] == '-';
  }
  long long value = 0;
  bool fits = true;
  for (; IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) {
      fits = false;
      value = INT_MAX; // keeps the sum bounded; the number is beyond int anyway
    }
  }
  if (fits) {
    number.value = number.negative ? -value : value;
  }
  return number;
}

[[noreturn]] void Fail(const std::string& text, const char* what, long long got) {
  std::fprintf(stderr, "\"%s\": %s (%lld)\n", text.c_str(), what, got);
  std::abort();
}

int AttachCard(const oxasim::Bytes& reply) {
  oxasim::CardConfig config;
  config.identity = 26; // carries a model number
  config.modelReply = reply;
  return fuzz::AttachFreshCard(config);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int direct = ParseInteger(text.c_str());
  const GrammarNumber number = GrammarInteger(text.c_str());
  if (number.value ? direct != *number.value : (number.negative ? direct >= 0 : direct <= 0)) {
    Fail(text, "ParseInteger differs from the grammar", direct);
  }
  if (size == 0) {
    return 0; // the card sends no empty reply
  }
  const std::size_t replyLength = size < ReplyLength ? size : ReplyLength;
  const std::string reply(text, 0, replyLength);
  AttachCard(oxasim::Bytes(data, data + replyLength));
  const long long model = *GrammarInteger(reply.c_str()).value; // two bytes always fit
  const bool known = model >= 1 && model <= 28 && model != 16;

  CardStruct card;
  std::memset(&card, 0xA5, sizeof card);
  double gains[ListLength];
  double rates[ListLength];
  std::memset(gains, 0xA5, sizeof gains);
  std::memset(rates, 0xA5, sizeof rates);
  card.GainList = gains;
  card.RateList = rates;
  CardStruct before;
  std::memcpy(&before, &card, sizeof card);
  Get_CARDTYPEINFO(&card);
  oxasim::Reset();

  if (!known) {
    if (card.ChannelCount != -1) {
      Fail(reply, "no model, yet a channel count", card.ChannelCount);
    }
    card.ChannelCount = before.ChannelCount;
    unsigned char untouched[ListLength * sizeof(double)];
    std::memset(untouched, 0xA5, sizeof untouched);
    if (std::memcmp(&card, &before, sizeof card) != 0 ||
        std::memcmp(gains, untouched, sizeof gains) != 0 ||
        std::memcmp(rates, untouched, sizeof rates) != 0) {
      Fail(reply, "no model, yet more than ChannelCount written", model);
    }
    return 0;
  }
  if (card.ChannelCount != 16 && card.ChannelCount != 32) {
    Fail(reply, "channel count", card.ChannelCount);
  }
  if ((card.GainCount != 5 && card.GainCount != 10) || card.RateCount != 10) {
    Fail(reply, "list lengths", card.GainCount);
  }
  for (int k = 1; k < card.GainCount; ++k) {
    if (!(gains[k - 1] < gains[k])) {
      Fail(reply, "gains not ascending", k);
    }
  }
  for (int k = 0; k < card.RateCount; ++k) {
    if ((k > 0 && !(rates[k - 1] > rates[k])) ||
        static_cast<long long>(card.BaseClock) % static_cast<long long>(rates[k]) != 0) {
      Fail(reply, "rate list", k);
    }
  }
  return 0;
}
