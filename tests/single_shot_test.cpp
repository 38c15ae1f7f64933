// GetDataOnce: the count limit, the two frames around the block, every result.
#include "sim_fixture.h"

#include "oxausb.h"

#include <vector>

using oxasim::Bytes;
using oxasim::Op;

namespace {

// Whole frames as the log records them, the command character and a zero byte; the tests compare
// both bytes.
const Bytes Start = {'3', 0};
const Bytes Stop = {'4', 0};

using SingleShotTest = SimTest;

TEST_F(SingleShotTest, ReadsOneCompleteBlockBetweenStartAndStop) {
  ASSERT_EQ(Set_Card(799, 2, 3, 1), 0);
  // Drops the calls made by Set_Card, so that the frames and reads counted below belong to
  // GetDataOnce alone.
  oxasim::ClearCallLog();
  std::vector<unsigned short> samples(32767, 0);
  // 0xEE is not a result that any test here expects, so a call that left the status unset would be
  // noticed.
  unsigned char status = 0xEE;
  GetDataOnce(samples.data(), 32767, &status);
  EXPECT_EQ(status, 0);
  const auto frames = FramesWritten();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Start);
  EXPECT_EQ(frames[1], Stop);
  const auto reads = CallsOf(Op::ReadFile, "\\PIPE02");
  ASSERT_EQ(reads.size(), 1u);
  // Two bytes per sample: 32767 * 2 = 65534 still fits a 16-bit byte count, while one sample more
  // would need 65536. That is the first count TooManySamplesTest expects to be refused.
  EXPECT_EQ(reads[0].length, 65534u);
  const oxasim::CardSettings settings = oxasim::GetCardState(card_).settings;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    ASSERT_EQ(samples[k], oxasim::ExpectedSample(oxasim::Waveform::Counter, settings, k))
        << "sample " << k;
  }
  // A single-shot run leaves nothing behind on the reply pipe.
  EXPECT_EQ(oxasim::GetCardState(card_).pendingReplies, 0u);
}

class TooManySamplesTest : public SimTest, public ::testing::WithParamInterface<unsigned short> {};

TEST_P(TooManySamplesTest, AreRefusedWithNothingSent) {
  // Four elements suffice for counts of 32768 and more, because a refused call must not touch the
  // buffer; the pattern shows that it did not.
  std::vector<unsigned short> samples(4, 0xBEEF);
  unsigned char status = 0;
  GetDataOnce(samples.data(), GetParam(), &status);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(oxasim::CallLog().size(), 0u);
  EXPECT_EQ(samples, std::vector<unsigned short>(4, 0xBEEF));
}

INSTANTIATE_TEST_SUITE_P(Counts, TooManySamplesTest, ::testing::Values(32768, 40000, 65535));

// A count of zero is no shortcut: both frames go out around a read of length 0, and a null buffer
// is accepted.
TEST_F(SingleShotTest, ZeroSamplesStillStartsAndStops) {
  unsigned char status = 0xEE;
  GetDataOnce(nullptr, 0, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(FramesWritten(), (std::vector<Bytes>{Start, Stop}));
  const auto reads = CallsOf(Op::ReadFile, "\\PIPE02");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].length, 0u);
}

struct FailureCase {
  const char* name;
  oxasim::Fault fault;
  // The result names the step that failed: 2 for a pipe that does not open, 3 for a channel, 4 for
  // the read request, 5 for the start frame's write and 6 for the block read.
  unsigned char status;
  bool blockRead; // the block was read from the data pipe
};

class SingleShotFailureTest : public SimTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SingleShotFailureTest, IsReportedAndTheStopFrameStillGoesOut) {
  const FailureCase& c = GetParam();
  oxasim::InjectFault(c.fault);
  std::vector<unsigned short> samples(16, 0xBEEF);
  unsigned char status = 0xEE;
  GetDataOnce(samples.data(), 16, &status);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(CallsOf(Op::ReadFile, "\\PIPE02").size(), c.blockRead ? 1u : 0u);
  // The log keeps failed writes too, so these are the frames attempted, whether or not they
  // reached the card.
  const auto frames = FramesWritten();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), Stop) << "the card is always stopped";
  // The other failures come before the block is read, so the buffer must be untouched. After a
  // failed read (6) its content is left unchecked.
  if (c.status != 6) {
    EXPECT_EQ(samples, std::vector<unsigned short>(16, 0xBEEF));
  }
}

std::string FailureName(const ::testing::TestParamInfo<FailureCase>& info) {
  return info.param.name;
}

using F = oxasim::Fault;
// The two numbers at the end of some faults are skip and times: 1, 1 lets the probe's open pass
// and fails the next one, the start frame's channel.
INSTANTIATE_TEST_SUITE_P(
    Failures, SingleShotFailureTest,
    ::testing::Values(
        FailureCase{"StartWriteFails", F{Op::WriteFile, "PIPE01"}, 5, false},
        FailureCase{"CommandPipeDoesNotOpen", F{Op::CreateFileA, "PIPE01"}, 2, false},
        FailureCase{"StartChannelDoesNotOpen", F{Op::CreateFileA, "channel", {}, {}, 1, 1}, 3,
                    false},
        FailureCase{"DataPipeDoesNotOpen", F{Op::CreateFileA, "PIPE02"}, 2, false},
        // Probe and channel of the start frame, probe of the block read, then its channel.
        FailureCase{"BlockChannelDoesNotOpen", F{Op::CreateFileA, "channel", {}, {}, 3, 1}, 3,
                    false},
        FailureCase{"ReadRequestFails", F{Op::DeviceIoControl, "", 0x80002010u}, 4, false},
        FailureCase{"BlockReadFails", F{Op::ReadFile, "PIPE02"}, 6, true}),
    FailureName);

TEST_F(SingleShotTest, AFailedStopFrameIsNotReported) {
  // Skips the start frame's write and fails the second, which is the stop frame's. The block has
  // been read by then, so the result stays 0.
  FailNext(Op::WriteFile, "PIPE01", 1, 1);
  std::vector<unsigned short> samples(8);
  unsigned char status = 0xEE;
  GetDataOnce(samples.data(), 8, &status);
  EXPECT_EQ(status, 0);
  const auto writes = CallsOf(Op::WriteFile, "\\PIPE01");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_FALSE(writes[1].ok);
}

TEST_F(SingleShotTest, NoCardGivesTwoAndTheStopIsStillAttempted) {
  oxasim::RemoveCard(card_);
  oxasim::ClearCallLog();
  unsigned char status = 0xEE;
  GetDataOnce(nullptr, 8, &status);
  EXPECT_EQ(status, 2);
  // Each frame looks for the card afresh, so the stop attempt shows up as a second device search
  // even though the first found nothing.
  EXPECT_EQ(CallsOf(Op::SetupDiGetClassDevsA).size(), 2u) << "start, then stop";
}

} // namespace
