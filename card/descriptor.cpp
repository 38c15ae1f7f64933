/*
 * Asks the card for its model number and fills the caller's CardStruct from a fixed table.
 * DescribeCard drives this: ReadModelNumber yields a number or 0, and FillCardStruct looks it up
 * and writes the fields. Since 0 has no row, a card that is not asked, does not answer or reports
 * an unlisted model ends the same way, with a channel count of -1.
 */
#include "card/card.h"

#include "transport/transfer.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::uint32_t ModelReplyLength = 2;

constexpr std::array<double, 5> FiveGainList = {1.0, 2.0, 4.0, 8.0, 16.0};
constexpr std::array<double, 10> TenGainList = {1.0,  2.0,   5.0,   10.0,  20.0,
                                                50.0, 100.0, 200.0, 500.0, 1000.0};
constexpr std::array<double, 10> Rates102400 = {102400.0, 51200.0, 25600.0, 20480.0, 12800.0,
                                                10240.0,  5120.0,  2560.0,  2048.0,  1280.0};
constexpr std::array<double, 10> Rates204800 = {204800.0, 128000.0, 102400.0, 51200.0, 25600.0,
                                                20480.0,  12800.0,  10240.0,  5120.0,  2560.0};

enum class Gains { Five, Ten };
enum class Rates { Max102400, Max204800 };

// Holds only what differs between models; the remaining values are constants in FillCardStruct.
// The maximum rate is stored apart from the choice of rate list, so the two need not agree.
struct ModelRow {
  int model;
  int channelCount;
  Gains gains;
  double maxSampleRate;
  Rates rates;
  int paramG;
};

// Model 16 is no model. Model 4 reports 204800 with the 102400 list.
constexpr ModelRow ModelTable[] = {
    {1, 16, Gains::Five, 102400.0, Rates::Max102400, 0},
    {2, 16, Gains::Five, 102400.0, Rates::Max102400, 4},
    {3, 16, Gains::Five, 102400.0, Rates::Max102400, 16},
    {4, 16, Gains::Five, 204800.0, Rates::Max102400, 0},
    {5, 16, Gains::Five, 204800.0, Rates::Max204800, 4},
    {6, 16, Gains::Five, 204800.0, Rates::Max204800, 16},
    {7, 16, Gains::Five, 102400.0, Rates::Max102400, 2},
    {8, 16, Gains::Five, 204800.0, Rates::Max204800, 2},
    {9, 32, Gains::Five, 102400.0, Rates::Max102400, 0},
    {10, 32, Gains::Five, 102400.0, Rates::Max102400, 4},
    {11, 32, Gains::Five, 102400.0, Rates::Max102400, 32},
    {12, 32, Gains::Five, 204800.0, Rates::Max204800, 0},
    {13, 32, Gains::Five, 204800.0, Rates::Max204800, 4},
    {14, 32, Gains::Five, 204800.0, Rates::Max204800, 32},
    {15, 32, Gains::Five, 102400.0, Rates::Max102400, 2},
    {17, 16, Gains::Ten, 102400.0, Rates::Max102400, 0},
    {18, 16, Gains::Ten, 102400.0, Rates::Max102400, 4},
    {19, 16, Gains::Ten, 102400.0, Rates::Max102400, 16},
    {20, 16, Gains::Ten, 204800.0, Rates::Max204800, 0},
    {21, 16, Gains::Ten, 204800.0, Rates::Max204800, 16},
    {22, 16, Gains::Ten, 102400.0, Rates::Max102400, 2},
    {23, 16, Gains::Ten, 204800.0, Rates::Max204800, 0},
    {24, 16, Gains::Five, 204800.0, Rates::Max204800, 8},
    {25, 16, Gains::Five, 102400.0, Rates::Max102400, 8},
    {26, 16, Gains::Ten, 204800.0, Rates::Max204800, 8},
    {27, 16, Gains::Ten, 102400.0, Rates::Max102400, 8},
    {28, 16, Gains::Ten, 102400.0, Rates::Max102400, 6},
};
// Models 1 to 28 without 16 make 27 rows; adding or removing a row must change this count too.
static_assert(std::size(ModelTable) == 27);

// Searches by number, not by index, because the gap at 16 shifts the later rows: model 17 sits at
// index 15.
const ModelRow* FindModel(int model) {
  for (const ModelRow& row : ModelTable) {
    if (row.model == model) {
      return &row;
    }
  }
  return nullptr;
}

template <std::size_t N> void CopyList(const std::array<double, N>& list, double* out) {
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = list[i];
  }
}

} // namespace

// The lookup comes before the first write, so a refused model leaves the record untouched.
// GainList and RateList must already point to the caller's memory; as the model may not be known
// beforehand, each needs room for ten doubles. Model 21, for example, gives 16 channels, ten
// gains, a maximum of 204800 and ParamG 16.
bool FillCardStruct(int model, CardStruct* card) {
  const ModelRow* row = FindModel(model);
  if (row == nullptr) {
    return false;
  }
  const bool tenGains = row->gains == Gains::Ten;
  card->ChannelCount = row->channelCount;
  card->GainCount = tenGains ? 10 : 5;
  card->RateCount = 10;
  card->ParamA = 1;
  card->ParamB = 1;
  for (int& value : card->ParamC) {
    value = 0;
  }
  card->ParamD = 2;
  card->MaxSampleRate = row->maxSampleRate;
  card->MinSampleRate = 125.0;
  card->ParamE = 10000;
  card->ParamF = 0;
  card->BaseClock = 8192000;
  card->ParamG = row->paramG;
  card->ParamH = 1;
  card->ParamI = 0;
  if (tenGains) {
    CopyList(TenGainList, card->GainList);
  } else {
    CopyList(FiveGainList, card->GainList);
  }
  CopyList(row->rates == Rates::Max204800 ? Rates204800 : Rates102400, card->RateList);
  return true;
}

int ReadModelNumber() {
  CardIdentity identity = 0;
  ReadCardIdentity(&identity);
  if (identity != IdentityWithModel && identity != IdentityWithBoth) {
    return 0;
  }
  const std::uint8_t frame[CommandFrameLength] = {ModelCommand, FrameFiller};
  if (SendCommand(frame, CommandFrameLength) != ResultOk) {
    return 0;
  }
  // The third byte stays zero and ends the text, so ParseInteger sees at most two characters: "07"
  // gives 7.
  char reply[ModelReplyLength + 1] = {};
  if (ReadReply(reinterpret_cast<std::uint8_t*>(reply), ModelReplyLength) != ResultOk) {
    return 0;
  }
  return ParseInteger(reply);
}

// On failure the -1 is the only write, and the other fields keep what the caller had in them.
void DescribeCard(CardStruct* card) {
  if (!FillCardStruct(ReadModelNumber(), card)) {
    card->ChannelCount = -1;
  }
}
