// Get_CARD_PARA: the identity gate, the "C" exchange and the text conversion.
#include "sim_fixture.h"

#include "card/card.h"
#include "oxausb.h"

#include <cmath>
#include <string>

using oxasim::Bytes;
using oxasim::Op;

namespace {

// Tests the calibration value from the simulated card to the caller's double, then the two text
// converters on their own. The card tests plant a reply, an identity or a failure, call
// Get_CARD_PARA and compare the stored value; the gate test also inspects the frames and reads
// that the call caused. Two defaults must stay distinct: 1.0 when no reply is obtained, 0.0 when a
// reply holds no number.
Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// One row of the reply table: name becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores.
struct ReplyCase {
  const char* name;
  Bytes reply;
  double value;
};

class CalibrationReplyTest : public SimTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CalibrationReplyTest, IsConvertedAsADecimal) {
  oxasim::SetCalibrationReply(card_, GetParam().reply);
  // No row expects -99, so a call that stores nothing fails the test.
  double value = -99.0;
  Get_CARD_PARA(&value);
  EXPECT_EQ(value, GetParam().value);
}

std::string ReplyName(const ::testing::TestParamInfo<ReplyCase>& info) {
  return info.param.name;
}

// Pads with zero bytes: "1.25" at length 16 is four characters and twelve zeros. A length shorter
// than the text would cut it.
Bytes WithZeros(const std::string& text, std::size_t length) {
  Bytes bytes = Text(text);
  bytes.resize(length, 0);
  return bytes;
}

// The rows for sixteen digits probe the end of the 16-byte read: "1234567.89012345" fills it
// exactly and leaves no room for a terminator, while of twenty digits only the first sixteen
// count, giving 1234567890123456. An empty reply is still a reply, hence 0.0 and not 1.0.
INSTANTIATE_TEST_SUITE_P(
    Replies, CalibrationReplyTest,
    ::testing::Values(
        ReplyCase{"Plain", WithZeros("1.25", 16), 1.25},
        ReplyCase{"SpacesAndSign", Text("  -0.98"), -0.98},
        ReplyCase{"AllWhiteSpace", Text("\t\n\v\f\r 2.5"), 2.5},
        ReplyCase{"PlusSign", Text("+3"), 3.0}, ReplyCase{"LeadingLetter", Text("x1.5"), 0.0},
        ReplyCase{"Infinity", Text("inf"), 0.0}, ReplyCase{"InfinityWord", Text("infinity"), 0.0},
        ReplyCase{"NotANumber", Text("nan"), 0.0}, ReplyCase{"ExponentD", Text("1.5d2"), 150.0},
        ReplyCase{"ExponentE", Text("1.5e2"), 150.0},
        ReplyCase{"ExponentUpper", Text("25E-1"), 2.5},
        ReplyCase{"ExponentDUpper", Text("-4D+1"), -40.0},
        ReplyCase{"ExponentWithoutDigits", Text("7e"), 7.0},
        ReplyCase{"ExponentSignOnly", Text("7e+x"), 7.0},
        ReplyCase{"Hexadecimal", Text("0x10"), 0.0}, ReplyCase{"PointOnly", Text("."), 0.0},
        ReplyCase{"SignOnly", Text("-"), 0.0}, ReplyCase{"LeadingPoint", Text(".5"), 0.5},
        ReplyCase{"TrailingPoint", Text("5."), 5.0},
        ReplyCase{"SecondPointEnds", Text("1.2.3"), 1.2}, ReplyCase{"TwoSigns", Text("+-1"), 0.0},
        ReplyCase{"SixteenDigitsNoZero", Text("1234567.89012345"), 1234567.89012345},
        ReplyCase{"SixteenDigitsWithMore", Text("12345678901234567890"), 1234567890123456.0},
        ReplyCase{"Short", Text("3"), 3.0}, ReplyCase{"One", Text("1.0"), 1.0},
        ReplyCase{"Empty", Bytes{}, 0.0}),
    ReplyName);

struct GateCase {
  std::uint8_t identity;
  bool asked;
};

class CalibrationGateTest : public SimTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(CalibrationGateTest, OnlyCardsWithACalibrationValueAreAsked) {
  oxasim::SetIdentity(card_, GetParam().identity);
  // 0.5 differs from both the default 1.0 and the initial 0.0, so the result shows which path ran.
  oxasim::SetCalibrationReply(card_, Text("0.5"));
  double value = 0.0;
  Get_CARD_PARA(&value);
  EXPECT_EQ(value, GetParam().asked ? 0.5 : 1.0);
  const auto frames = FramesWritten();
  if (GetParam().asked) {
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Bytes{'C', 0}));
    const auto reads = CallsOf(Op::ReadFile, "\\PIPE00");
    ASSERT_EQ(reads.size(), 1u);
    // The full 16 bytes are requested although this reply has only three.
    EXPECT_EQ(reads[0].length, 16u);
  } else {
    EXPECT_TRUE(frames.empty());
  }
}

// Only 25 and 27 are asked; 24 and 26 beside them show that the gate is not a range.
INSTANTIATE_TEST_SUITE_P(Identities, CalibrationGateTest,
                         ::testing::Values(GateCase{24, false}, GateCase{25, true},
                                           GateCase{26, false}, GateCase{27, true},
                                           GateCase{29, false}, GateCase{0x1D, false}));

using CalibrationTest = SimTest;

// The value is reset to 0.0 before each later step, so a 1.0 left by the previous one cannot pass.
// Removing the card comes last because the other steps need it present.
TEST_F(CalibrationTest, EveryFailureGivesOne) {
  oxasim::SetCalibrationReply(card_, Text("0.5"));
  double value = 0.0;
  FailNext(Op::WriteFile, "PIPE01");
  Get_CARD_PARA(&value);
  EXPECT_EQ(value, 1.0) << "send fails";
  value = 0.0;
  FailNext(Op::ReadFile, "PIPE00");
  Get_CARD_PARA(&value);
  EXPECT_EQ(value, 1.0) << "read fails";
  value = 0.0;
  FailControlCode(0x8000200C);
  Get_CARD_PARA(&value);
  EXPECT_EQ(value, 1.0) << "identity read fails";
  value = 0.0;
  oxasim::RemoveCard(card_);
  // Drops the frames of the earlier steps, so the final check concerns this call alone.
  oxasim::ClearCallLog();
  Get_CARD_PARA(&value);
  EXPECT_EQ(value, 1.0) << "no card";
  EXPECT_TRUE(FramesWritten().empty());
}

// The converter on its own, beyond what 16 bytes can carry.
TEST(ParseDecimal, LeadingZerosAndLongTextsKeepTheirValue) {
  EXPECT_EQ(ParseDecimal((std::string(57, '0') + "1.5").c_str()), 1.5);
  EXPECT_EQ(ParseDecimal(("0." + std::string(57, '0') + "1").c_str()), 1e-58);
  // The 1 stands at the 63rd decimal place: 1e-63 times 1e60 is 0.001.
  EXPECT_EQ(ParseDecimal(("." + std::string(62, '0') + "1e60").c_str()), 0.001);
  EXPECT_EQ(ParseDecimal(("1" + std::string(80, '0')).c_str()), 1e80);
  EXPECT_EQ(ParseDecimal(("2." + std::string(80, '9')).c_str()), 3.0);
  EXPECT_EQ(ParseDecimal("-0.0"), 0.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(ParseDecimal("-0.0")));
  // Far more zeros than any double's exponent, made good by the exponent.
  EXPECT_EQ(ParseDecimal(("0." + std::string(100001, '0') + "1e100010").c_str()), 1e8);
  // The mirror case: 1e100000 overflows a double by itself, so the exponent must be applied before
  // the range is judged.
  EXPECT_EQ(ParseDecimal(("1" + std::string(100000, '0') + "e-100000").c_str()), 1.0);
}

TEST(ParseDecimal, IsCorrectlyRoundedAndBounded) {
  EXPECT_EQ(ParseDecimal("0.1"), 0.1);
  EXPECT_EQ(ParseDecimal("123456789012345678901234567890"), 1.2345678901234568e29);
  EXPECT_EQ(ParseDecimal("1e400"), HUGE_VAL);
  EXPECT_EQ(ParseDecimal("-1e400"), -HUGE_VAL);
  EXPECT_EQ(ParseDecimal("1e-400"), 0.0);
  EXPECT_EQ(ParseDecimal("1,5"), 1.0) << "a comma is never a decimal point";
  // This exponent does not fit in 32 bits; it must still end as infinity and not wrap round.
  EXPECT_EQ(ParseDecimal("2.5e999999999999"), HUGE_VAL);
}

TEST(ParseInteger, StopsAtTheFirstNonDigit) {
  EXPECT_EQ(ParseInteger(" 7"), 7);
  EXPECT_EQ(ParseInteger("-12x"), -12);
  EXPECT_EQ(ParseInteger("+"), 0);
  // Too large for an int, so the result stops at the largest one.
  EXPECT_EQ(ParseInteger("99999999999999"), 2147483647);
}

} // namespace
