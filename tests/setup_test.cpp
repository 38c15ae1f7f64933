// Set_Card: argument checks, the gain codes, the frame and every result.
#include "sim_fixture.h"

#include "oxausb.h"

using oxasim::Bytes;
using oxasim::Op;

namespace {

// Pairs a gain that Set_Card accepts with the byte expected for it at index 4 of the frame. The
// mapping is neither one to one nor without gaps: gains 4 and 5 share code 2, and no gain in the
// list yields code 4 or 8.
struct GainCase {
  unsigned int gain;
  std::uint8_t code;
};

class AcceptedGainTest : public SimTest, public ::testing::WithParamInterface<GainCase> {};

// The code is checked at both ends, in the bytes written and in the settings the simulated card
// ends up with, so a frame the card reads differently fails too.
TEST_P(AcceptedGainTest, GoesOutAsItsCode) {
  EXPECT_EQ(Set_Card(0, 0, 0, GetParam().gain), 0);
  const auto frames = FramesWritten();
  // These stop the test on a mismatch because the lines below index the frame; with no frame
  // written they would read past the end of the vector.
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 11u);
  EXPECT_EQ(frames[0][3], 0);
  EXPECT_EQ(frames[0][4], GetParam().code);
  EXPECT_EQ(oxasim::GetCardState(card_).settings.gainCode, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Gains, AcceptedGainTest,
                         ::testing::Values(GainCase{1, 0}, GainCase{2, 1}, GainCase{4, 2},
                                           GainCase{5, 2}, GainCase{8, 3}, GainCase{10, 3},
                                           GainCase{16, 5}, GainCase{20, 5}, GainCase{50, 6},
                                           GainCase{100, 7}, GainCase{200, 9}, GainCase{500, 10},
                                           GainCase{1000, 11}));

class RefusedGainTest : public SimTest, public ::testing::WithParamInterface<unsigned int> {};

// An empty call log is stricter than an absent frame: the gain has to be refused before any device
// is even opened.
TEST_P(RefusedGainTest, IsRefusedWithNothingSent) {
  EXPECT_EQ(Set_Card(0, 0, 0, GetParam()), 8);
  EXPECT_EQ(oxasim::CallLog().size(), 0u);
}

// Chosen around the accepted gains: 999 and 1001 enclose 1000, while 32 and 1024 are powers of two
// outside the table, so no rounding or bit test can pass for the lookup.
INSTANTIATE_TEST_SUITE_P(Gains, RefusedGainTest,
                         ::testing::Values(0u, 3u, 6u, 7u, 9u, 15u, 32u, 999u, 1001u, 1024u,
                                           0xFFFFFFFFu));

struct ChannelCase {
  unsigned int channel;
  unsigned int gain;
  char result;
};

class ChannelTest : public SimTest, public ::testing::WithParamInterface<ChannelCase> {};

// Channel 40 with gain 3 breaks both rules and must give 7, while gain 3 on channel 0 gives 8. 31
// is the last valid channel, and 0x10000 must not be cut to 16 bits, where it would pass as
// channel 0.
TEST_P(ChannelTest, ChannelIsCheckedFirst) {
  const ChannelCase c = GetParam();
  EXPECT_EQ(Set_Card(0, c.channel, 0, c.gain), c.result);
  EXPECT_EQ(FramesWritten().size(), c.result == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelTest,
                         ::testing::Values(ChannelCase{31, 1, 0}, ChannelCase{32, 1, 7},
                                           ChannelCase{40, 3, 7}, ChannelCase{0x10000, 1, 7},
                                           ChannelCase{0xFFFFFFFF, 1, 7}, ChannelCase{0, 3, 8}));

struct FrameCase {
  unsigned short firstWord;
  unsigned int channel;
  unsigned int secondWord;
  unsigned int gain;
  Bytes frame;
};

class SetupFrameTest : public SimTest, public ::testing::WithParamInterface<FrameCase> {};

// In the first case 0x1234 fills bytes 1 and 2, gain 1000 becomes code 11 in byte 4, 0x0102 fills
// bytes 5 and 6, and channel 5 lands in byte 8. Of a wider second word only the low 16 bits go
// out: 0x12345678 is sent as 0x56, 0x78.
TEST_P(SetupFrameTest, FieldsGoHighByteFirstInTheCardsOrder) {
  const FrameCase c = GetParam();
  EXPECT_EQ(Set_Card(c.firstWord, c.channel, c.secondWord, c.gain), 0);
  const auto frames = FramesWritten();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SetupFrameTest,
    ::testing::Values(
        FrameCase{0x1234, 5, 0x0102, 1000, {0x32, 0x12, 0x34, 0, 11, 0x01, 0x02, 0, 5, 0, 0}},
        FrameCase{0, 31, 0x12345678, 2, {0x32, 0, 0, 0, 1, 0x56, 0x78, 0, 31, 0, 0}},
        FrameCase{0xFFFF, 0, 0xFFFF, 16, {0x32, 0xFF, 0xFF, 0, 5, 0xFF, 0xFF, 0, 0, 0, 0}},
        FrameCase{799, 3, 4, 20, {0x32, 0x03, 0x1F, 0, 5, 0, 4, 0, 3, 0, 0}}));

using SetCardTest = SimTest;

TEST_F(SetCardTest, GainsOfBothListsWithOneCodeGiveIdenticalFrames) {
  const unsigned int pairs[][2] = {{4, 5}, {8, 10}, {16, 20}};
  for (const auto& pair : pairs) {
    // Without this the second pair would find four frames in the log instead of its own two.
    oxasim::ClearCallLog();
    ASSERT_EQ(Set_Card(0x0A0B, 7, 9, pair[0]), 0);
    ASSERT_EQ(Set_Card(0x0A0B, 7, 9, pair[1]), 0);
    const auto frames = FramesWritten();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frames[1]) << pair[0] << " and " << pair[1];
  }
}

TEST_F(SetCardTest, TheAcknowledgementIsReadWhateverItHolds) {
  oxasim::CardConfig config;
  config.setupReply = Bytes{'J', 'J'};
  // The reply is part of the configuration a card is attached with, so the card is replaced, and
  // the log is then cleared to leave only the calls of Set_Card.
  oxasim::RemoveCard(card_);
  AttachCard(config);
  oxasim::ClearCallLog();
  EXPECT_EQ(Set_Card(1, 2, 3, 1), 0);
  const auto reads = CallsOf(Op::ReadFile, "\\PIPE00");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].length, 2u);
  EXPECT_EQ(reads[0].data, (Bytes{'J', 'J'}));
}

TEST_F(SetCardTest, TransferFailuresAreReturned) {
  // This step comes first because the two counts after it cover the whole log, and the later steps
  // do open and read the reply pipe.
  FailNext(Op::WriteFile, "PIPE01");
  EXPECT_EQ(Set_Card(0, 0, 0, 1), 5);
  EXPECT_EQ(CallsOf(Op::ReadFile).size(), 0u) << "no reply read after a failed write";
  EXPECT_EQ(CallsOf(Op::CreateFileA, "\\PIPE00").size(), 0u);

  FailNext(Op::ReadFile, "PIPE00");
  EXPECT_EQ(Set_Card(0, 0, 0, 1), 6);

  FailNext(Op::CreateFileA, "PIPE01");
  EXPECT_EQ(Set_Card(0, 0, 0, 1), 2);
  FailNext(Op::CreateFileA, "PIPE00");
  EXPECT_EQ(Set_Card(0, 0, 0, 1), 2) << "reply pipe does not open";

  // The last argument is the number of matching opens let through first: 1 passes the command's
  // probe and fails its channel.
  FailNext(Op::CreateFileA, "channel", 1, 1);
  EXPECT_EQ(Set_Card(0, 0, 0, 1), 3) << "the command's channel does not open";
  // Probe and channel of the command, probe of the reply, then its channel.
  FailNext(Op::CreateFileA, "channel", 1, 3);
  EXPECT_EQ(Set_Card(0, 0, 0, 1), 3) << "the reply's channel does not open";

  // A missing card gives the same code as a pipe that does not open. This stays last, since
  // nothing afterwards could reach a card.
  oxasim::RemoveCard(card_);
  EXPECT_EQ(Set_Card(0, 0, 0, 1), 2);
}

} // namespace
