// Get_CARDTYPEINFO: the identity gate, the model reply and every model row.
#include "sim_fixture.h"

#include "oxausb.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

using oxasim::Bytes;
using oxasim::Op;

namespace {

// The models as the card's documentation lists them, written out in full.
struct ExpectedModel {
  // The number sent in the model reply. There is no row for 16, and ModelReplyTest expects that
  // reply to give no descriptor.
  int model;
  int channels;
  std::vector<double> gains;
  // Held apart from the rate list because the two can disagree: row 4 has a maximum of 204800, yet
  // its list R1 starts at 102400.
  double maxRate;
  std::vector<double> rates;
  // Models 1, 2 and 3 differ in this value alone (0, 4 and 16), so a mix-up between such rows
  // shows up only here.
  int paramG;
};

const std::vector<double> G5 = {1, 2, 4, 8, 16};
const std::vector<double> G10 = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
// Both rate lists have ten entries, and each rate divides the base clock of 8192000 without
// remainder: 8192000 / 102400 is 80, and 8192000 / 1280 is 6400.
const std::vector<double> R1 = {102400, 51200, 25600, 20480, 12800, 10240, 5120, 2560, 2048, 1280};
const std::vector<double> R2 = {204800, 128000, 102400, 51200, 25600,
                                20480,  12800,  10240,  5120,  2560};

// Rows 20 and 23 agree in everything but the model number; a later test compares the records they
// produce byte by byte.
const ExpectedModel ExpectedModels[] = {
    {1, 16, G5, 102400, R1, 0},   {2, 16, G5, 102400, R1, 4},    {3, 16, G5, 102400, R1, 16},
    {4, 16, G5, 204800, R1, 0},   {5, 16, G5, 204800, R2, 4},    {6, 16, G5, 204800, R2, 16},
    {7, 16, G5, 102400, R1, 2},   {8, 16, G5, 204800, R2, 2},    {9, 32, G5, 102400, R1, 0},
    {10, 32, G5, 102400, R1, 4},  {11, 32, G5, 102400, R1, 32},  {12, 32, G5, 204800, R2, 0},
    {13, 32, G5, 204800, R2, 4},  {14, 32, G5, 204800, R2, 32},  {15, 32, G5, 102400, R1, 2},
    {17, 16, G10, 102400, R1, 0}, {18, 16, G10, 102400, R1, 4},  {19, 16, G10, 102400, R1, 16},
    {20, 16, G10, 204800, R2, 0}, {21, 16, G10, 204800, R2, 16}, {22, 16, G10, 102400, R1, 2},
    {23, 16, G10, 204800, R2, 0}, {24, 16, G5, 204800, R2, 8},   {25, 16, G5, 102400, R1, 8},
    {26, 16, G10, 204800, R2, 8}, {27, 16, G10, 102400, R1, 8},  {28, 16, G10, 102400, R1, 6},
};

// Not zero, so that a field set to 0 can be told from a field that was never written.
constexpr std::uint8_t Canary = 0xA5;

// A record and two arrays filled with a canary byte, wired together.
struct Record {
  CardStruct card;
  // Twelve elements where the longest list has ten, so a write past the end of a list lands in a
  // spare element and is noticed.
  std::array<double, 12> gains;
  std::array<double, 12> rates;

  Record() {
    std::memset(&card, Canary, sizeof card);
    std::memset(gains.data(), Canary, sizeof gains);
    std::memset(rates.data(), Canary, sizeof rates);
    // The pointers are set after the memset, which would otherwise overwrite them. They point into
    // this very object, so a copied Record would still refer to the arrays of its source.
    card.GainList = gains.data();
    card.RateList = rates.data();
  }
  // The size is in bytes, not elements, so callers with doubles multiply by sizeof(double).
  static bool IsCanary(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      if (bytes[i] != Canary) {
        return false;
      }
    }
    return true;
  }
  // Everything but ChannelCount still holds the canary.
  bool UntouchedButChannelCount() const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&card);
    const std::size_t pointers = offsetof(CardStruct, GainList);
    // Checks the bytes from just after ChannelCount up to GainList, padding included. The two
    // pointers hold real addresses instead of the canary, so they are compared with the arrays
    // they were wired to.
    return IsCanary(bytes + sizeof(int), pointers - sizeof(int)) && card.GainList == gains.data() &&
           card.RateList == rates.data() && IsCanary(gains.data(), sizeof gains) &&
           IsCanary(rates.data(), sizeof rates);
  }
};

class ModelRowTest : public SimTest, public ::testing::WithParamInterface<ExpectedModel> {};

TEST_P(ModelRowTest, FillsEveryFieldAndBothLists) {
  const ExpectedModel& m = GetParam();
  // Builds the two ASCII digits of the reply: model 7 becomes '0', '7' and model 28 becomes '2',
  // '8'. This holds for numbers below 100.
  oxasim::SetModelReply(card_, Bytes{static_cast<std::uint8_t>('0' + m.model / 10),
                                     static_cast<std::uint8_t>('0' + m.model % 10)});
  Record r;
  Get_CARDTYPEINFO(&r.card);
  const CardStruct& c = r.card;
  EXPECT_EQ(c.ChannelCount, m.channels);
  EXPECT_EQ(c.GainCount, static_cast<int>(m.gains.size()));
  EXPECT_EQ(c.RateCount, 10);
  EXPECT_EQ(c.ParamA, 1);
  EXPECT_EQ(c.ParamB, 1);
  for (int value : c.ParamC) {
    EXPECT_EQ(value, 0);
  }
  EXPECT_EQ(c.ParamD, 2);
  EXPECT_EQ(c.MaxSampleRate, m.maxRate);
  EXPECT_EQ(c.MinSampleRate, 125.0);
  EXPECT_EQ(c.ParamE, 10000);
  EXPECT_EQ(c.ParamF, 0);
  EXPECT_EQ(c.BaseClock, 8192000);
  EXPECT_EQ(c.ParamG, m.paramG);
  EXPECT_EQ(c.ParamH, 1);
  EXPECT_EQ(c.ParamI, 0);
  // ReservedArea has to stay as the caller left it, so filling the record by clearing or copying
  // it whole would fail here and at the padding check below.
  EXPECT_TRUE(Record::IsCanary(c.ReservedArea, sizeof c.ReservedArea));
  // Offset 52 is not a multiple of eight, so the double that follows is aligned to 56 and four
  // unused bytes remain in between.
  EXPECT_TRUE(Record::IsCanary(reinterpret_cast<const std::uint8_t*>(&c) + 52, 4))
      << "the padding before the first double";
  // The arrays belong to the caller: the call fills them through these pointers and must not
  // replace the pointers themselves.
  EXPECT_EQ(c.GainList, r.gains.data());
  EXPECT_EQ(c.RateList, r.rates.data());
  for (std::size_t i = 0; i < m.gains.size(); ++i) {
    EXPECT_EQ(r.gains[i], m.gains[i]) << "gain " << i;
  }
  // The elements after the list must be untouched: with five gains that is 12 - 5 = 7 doubles,
  // with ten gains it is two.
  EXPECT_TRUE(Record::IsCanary(r.gains.data() + m.gains.size(),
                               (r.gains.size() - m.gains.size()) * sizeof(double)));
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(r.rates[i], m.rates[i]) << "rate " << i;
    // The conversion to int loses nothing, as the listed rates are all whole numbers.
    EXPECT_EQ(8192000 % static_cast<int>(r.rates[i]), 0);
  }
  EXPECT_TRUE(Record::IsCanary(r.rates.data() + 10, 2 * sizeof(double)));
}

// GoogleTest needs a distinct name for each parameter of a suite; the model numbers are unique, so
// they serve.
std::string ModelName(const ::testing::TestParamInfo<ExpectedModel>& info) {
  return "Model" + std::to_string(info.param.model);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelRowTest, ::testing::ValuesIn(ExpectedModels), ModelName);

struct ModelReplyCase {
  const char* name;
  Bytes reply;
  // Also shows which model was understood: a reply read as 7 gives 16 channels, one read as 9
  // gives 32.
  int channelCount; // -1: no descriptor
};

class ModelReplyTest : public SimTest, public ::testing::WithParamInterface<ModelReplyCase> {};

TEST_P(ModelReplyTest, IsReadAsADecimalInteger) {
  oxasim::SetModelReply(card_, GetParam().reply);
  Record r;
  Get_CARDTYPEINFO(&r.card);
  EXPECT_EQ(r.card.ChannelCount, GetParam().channelCount);
  if (GetParam().channelCount == -1) {
    EXPECT_TRUE(r.UntouchedButChannelCount());
  }
}

std::string ModelReplyName(const ::testing::TestParamInfo<ModelReplyCase>& info) {
  return info.param.name;
}

// Reading stops at the first character that is not a digit, so '9', 'x' counts as model 9. A
// leading space, zero or plus sign is accepted. A reply without leading digits, or with a number
// that has no row, such as 16 or 29, yields -1.
INSTANTIATE_TEST_SUITE_P(Replies, ModelReplyTest,
                         ::testing::Values(ModelReplyCase{"LeadingZero", {'0', '7'}, 16},
                                           ModelReplyCase{"LeadingSpace", {' ', '9'}, 32},
                                           ModelReplyCase{"OneByte", {'7'}, 16},
                                           ModelReplyCase{"DigitThenLetter", {'9', 'x'}, 32},
                                           ModelReplyCase{"Negative", {'-', '1'}, -1},
                                           ModelReplyCase{"Sixteen", {'1', '6'}, -1},
                                           ModelReplyCase{"Zero", {'0', '0'}, -1},
                                           ModelReplyCase{"TwentyNine", {'2', '9'}, -1},
                                           ModelReplyCase{"NinetyNine", {'9', '9'}, -1},
                                           ModelReplyCase{"NoDigits", {'x', '1'}, -1},
                                           ModelReplyCase{"Plus", {'+', '9'}, 32}),
                         ModelReplyName);

class DescriptorGateTest : public SimTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(DescriptorGateTest, CardsWithoutAModelNumberAreNotAsked) {
  oxasim::SetIdentity(card_, GetParam());
  Record r;
  Get_CARDTYPEINFO(&r.card);
  EXPECT_EQ(r.card.ChannelCount, -1);
  EXPECT_TRUE(r.UntouchedButChannelCount());
  // The identity is judged before anything is sent, so a refused card sees no command at all.
  EXPECT_TRUE(FramesWritten().empty());
}

// 24 and 25 pass Check_Card and still get no descriptor. The last value is 26 with the top bit
// set, 154, which must not be taken for 26.
INSTANTIATE_TEST_SUITE_P(Identities, DescriptorGateTest,
                         ::testing::Values(24, 25, 28, 0x1A | 0x80));

using DescriptorTest = SimTest;

TEST_F(DescriptorTest, IdentitiesWithAModelNumberSendM) {
  for (std::uint8_t identity : {std::uint8_t{26}, std::uint8_t{27}}) {
    oxasim::SetIdentity(card_, identity);
    // Each pass expects exactly one frame and one read, so the calls of the pass before must not
    // be counted.
    oxasim::ClearCallLog();
    Record r;
    Get_CARDTYPEINFO(&r.card);
    EXPECT_EQ(r.card.ChannelCount, 16);
    const auto frames = FramesWritten();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Bytes{'M', 0}));
    const auto reads = CallsOf(Op::ReadFile, "\\PIPE00");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].length, 2u);
  }
}

TEST_F(DescriptorTest, EveryFailureLeavesOnlyMinusOne) {
  const auto check = [](const char* what) {
    // A new Record for each failure, so that bytes written in one case cannot hide or spoil the
    // next.
    Record r;
    Get_CARDTYPEINFO(&r.card);
    EXPECT_EQ(r.card.ChannelCount, -1) << what;
    EXPECT_TRUE(r.UntouchedButChannelCount()) << what;
  };
  FailControlCode(0x8000200C);
  check("identity read fails");
  FailNext(Op::WriteFile, "PIPE01");
  check("send fails");
  FailNext(Op::ReadFile, "PIPE00");
  check("read fails");
  FailNext(Op::CreateFileA, "PIPE00", 1, 1);
  check("reply pipe does not open");
  // Comes last because the card does not return, and the faults above need one to act on.
  oxasim::RemoveCard(card_);
  check("no card");
}

TEST_F(DescriptorTest, ModelsTwentyAndTwentyThreeAreByteIdentical) {
  Record twenty;
  Record twentyThree;
  oxasim::SetModelReply(card_, {'2', '0'});
  Get_CARDTYPEINFO(&twenty.card);
  oxasim::SetModelReply(card_, {'2', '3'});
  Get_CARDTYPEINFO(&twentyThree.card);
  // The comparison stops before GainList because each record points to its own arrays. The padding
  // can be included, since both records began with the same canary.
  EXPECT_EQ(std::memcmp(&twenty.card, &twentyThree.card, offsetof(CardStruct, GainList)), 0);
  EXPECT_EQ(twenty.gains, twentyThree.gains);
  EXPECT_EQ(twenty.rates, twentyThree.rates);
}

TEST_F(DescriptorTest, TwoCallsGiveIdenticalRecordsWithoutClearingFirst) {
  Record r;
  Get_CARDTYPEINFO(&r.card);
  CardStruct first;
  // Copied with memcpy because a plain struct assignment need not carry the padding over, and the
  // memcmp below compares padding too.
  std::memcpy(&first, &r.card, sizeof first);
  auto gains = r.gains;
  Get_CARDTYPEINFO(&r.card);
  EXPECT_EQ(std::memcmp(&first, &r.card, sizeof first), 0);
  EXPECT_EQ(gains, r.gains);
}

} // namespace
