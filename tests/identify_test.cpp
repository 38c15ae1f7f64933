// Check_Card: every result of its table.
#include "sim_fixture.h"

#include "oxausb.h"

using oxasim::Op;

namespace {

struct IdentityCase {
  std::uint8_t identity;
  // 0 for a supported card, 256 for an identity that was read but is not supported.
  int result;
};

class IdentityTest : public SimTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, SupportedIdentitiesAreExactlyTwentyFourToTwentySeven) {
  oxasim::SetIdentity(card_, GetParam().identity);
  EXPECT_EQ(Check_Card(), GetParam().result);
}

// Covers both neighbours of the range, 23 and 28. 0x19 | 0x80 is 25 with the top bit set, 153, and
// must not pass as 25.
INSTANTIATE_TEST_SUITE_P(Identities, IdentityTest,
                         ::testing::Values(IdentityCase{24, 0}, IdentityCase{25, 0},
                                           IdentityCase{26, 0}, IdentityCase{27, 0},
                                           IdentityCase{23, 256}, IdentityCase{28, 256},
                                           IdentityCase{0, 256}, IdentityCase{0x19 | 0x80, 256},
                                           IdentityCase{255, 256}));

using CheckCardTest = SimTest;

TEST_F(CheckCardTest, FailuresAreTheStepCodePlus255) {
  FailNext(Op::CreateFileA, "PIPE00");
  EXPECT_EQ(Check_Card(), 257) << "reply pipe does not open";
  FailNext(Op::CreateFileA, "channel", 1, 1);
  EXPECT_EQ(Check_Card(), 258) << "channel does not open";
  FailControlCode(0x8000200C);
  EXPECT_EQ(Check_Card(), 259) << "identity read fails";
  // This setting stays in force, so it follows the single faults above; removing the card comes
  // last for the same reason. Both give 257, so the result does not tell them apart.
  oxasim::SetOpenable(card_, false);
  EXPECT_EQ(Check_Card(), 257) << "interface does not open";
  oxasim::RemoveCard(card_);
  EXPECT_EQ(Check_Card(), 257) << "no card";
}

TEST_F(CheckCardTest, AFailedReadOfAnUnsupportedCardIsStill259) {
  // Identity 30 alone would give 256. As the read fails, there is no identity to judge, and the
  // read failure decides the result.
  oxasim::SetIdentity(card_, 30);
  FailControlCode(0x8000200C);
  EXPECT_EQ(Check_Card(), 259);
}

TEST_F(CheckCardTest, TheReplyPipeIsHeldButNotRead) {
  EXPECT_EQ(Check_Card(), 0);
  // The pipe is opened once, as the next check shows, although no reply is fetched through it.
  EXPECT_EQ(CallsOf(Op::ReadFile).size(), 0u);
  EXPECT_EQ(CallsOf(Op::CreateFileA, "\\PIPE00").size(), 1u);
}

} // namespace
