// What the library tells about the attached card.
#pragma once

#include <vector>

namespace oxatool {

struct CardFacts {
  bool descriptor = false; // false: the card gives no model descriptor
  int channel_count = -1;
  std::vector<double> gains;
  std::vector<double> rates;
  double max_rate = 0;
  double min_rate = 0;
  int base_clock = 0;
  double calibration = 1.0;
};

// Check_Card's result.
int check_card();
// Get_CARDTYPEINFO and Get_CARD_PARA.
CardFacts read_card_facts();

} // namespace oxatool
