/*
 * Asks the library about the attached card and copies the answers into a CardFacts, which keeps no
 * pointer to the local buffers.
 */
#include "card/card_facts.h"

#include <oxausb.h>

#include <algorithm>

namespace oxatool {

int check_card() {
  return Check_Card();
}

CardFacts read_card_facts() {
  constexpr int kListSize = 10;
  double gains[kListSize] = {};
  double rates[kListSize] = {};
  CardStruct card{};
  card.GainList = gains;
  card.RateList = rates;
  Get_CARDTYPEINFO(&card);

  CardFacts facts;
  facts.channel_count = card.ChannelCount;
  facts.descriptor = card.ChannelCount != -1;
  if (facts.descriptor) {
    // The count is held to 0 to 10, the size of the arrays: a count of 12 copies 10 values.
    facts.gains.assign(gains, gains + std::clamp(card.GainCount, 0, kListSize));
    facts.rates.assign(rates, rates + std::clamp(card.RateCount, 0, kListSize));
    facts.max_rate = card.MaxSampleRate;
    facts.min_rate = card.MinSampleRate;
    facts.base_clock = card.BaseClock;
  }
  Get_CARD_PARA(&facts.calibration);
  return facts;
}

} // namespace oxatool
