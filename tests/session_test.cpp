// The continuous session: StartAD, GetData, StopAD and the monitor thread.
#include "sim_fixture.h"

#include "acquisition/acquisition.h"
#include "oxausb.h"
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using oxasim::Bytes;
using oxasim::Op;

namespace {

// The texts as the user reads them; the library stores them as GBK bytes.
const std::string GainSetText = "单片机设置放大倍数不正确!";
const std::string GainReceivedText = "单片机收到放大倍数不正确!";
const std::string TimedOutText = "采集卡运行已经超时!";
// StopAD shows this one itself, with no status byte behind it: when there is no session to wait
// for, and when it gives up on a monitor it cannot end.
const std::string WaitFailedText = "等待退出事件出错!";

// Adds to SimTest what a running session needs: a wait that lets the monitor thread catch up, a
// block read with a checked status, and the shown messages as readable text. The session is held
// by the library and not by this object, so it outlives a test that forgets StopAD.
class SessionTest : public SimTest {
protected:
  // A leftover session fails the test that left it and is stopped here, before the base class
  // tears down. Otherwise the next test's first StartAD would return 6 and the fault would show up
  // in the wrong place.
  void TearDown() override {
    if (SessionExists()) {
      ADD_FAILURE() << "the test left a session running";
      StopAD();
    }
    SimTest::TearDown();
  }

  // Waits until the monitor has taken every packet queued on the reply pipe.
  // A marker that the monitor ignores is queued last: once it is gone, every
  // status before it has been acted on.
  void WaitForMonitor() {
    oxasim::SendStatus(card_, 'G');
    // At least 5000 pauses of 1 ms, so a monitor that has stopped reading costs about five seconds
    // and not a hang. The loop also ends on that limit, which is why the count is checked again
    // below.
    for (int i = 0; i < 5000 && oxasim::GetCardState(card_).pendingReplies != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A fatal assertion in a helper leaves only the helper: the test is marked as failed but
    // carries on after the call.
    ASSERT_EQ(oxasim::GetCardState(card_).pendingReplies, 0u) << "the monitor reads nothing";
  }

  // The stop frame does not reach the card, so no "J" comes, and every cancel
  // of the monitor's read fails: StopAD can end the monitor by neither.
  static void FailTheStopFrameAndEveryCancel() {
    // Fails a single write, so the stop frame of a later StopAD gets through again.
    FailNext(Op::WriteFile, "PIPE01");
    oxasim::Fault cancel{Op::CancelSynchronousIo, ""};
    // Keeps the fault in force for every cancel that follows, not just the next one.
    cancel.times = -1;
    oxasim::InjectFault(cancel);
  }

  unsigned char Block(std::uint16_t count = 64) {
    // Gives the buffer exactly `count` elements, so GetData has room even for the counts it must
    // refuse, and clears what an earlier block left.
    samples_.assign(count, 0);
    // 0xEE is none of the codes the tests expect (0, 4, 6, 7, 102), so a GetData that returns
    // without setting the status cannot pass.
    unsigned char status = 0xEE;
    GetData(samples_.data(), count, &status);
    return status;
  }

  // Converts what the simulator recorded so that it compares with the UTF-8 texts above. The list
  // grows through the whole test: an earlier message is still in it when a later step compares.
  static std::vector<std::string> Messages() {
    std::vector<std::string> texts;
    for (const std::string& gbk : oxasim::Messages()) {
      texts.push_back(oxasim::GbkToUtf8(gbk));
    }
    return texts;
  }

  // Holds the last block read by Block, for tests that compare the samples one by one.
  std::vector<unsigned short> samples_;
};

// The sequence number runs on across the blocks. They start at 0, 1, 257, 4353 and 37120, so one
// sample lost or repeated between two GetData calls shifts every comparison after it.
TEST_F(SessionTest, StartsReadsContiguousBlocksAndStops) {
  ASSERT_EQ(Set_Card(799, 0, 1, 1), 0);
  // Drops what Set_Card logged, so that the frames compared at the end are the start frame '3' and
  // the stop frame '4' alone.
  oxasim::ClearCallLog();
  ASSERT_EQ(StartAD(), 0);
  const oxasim::CardSettings settings = oxasim::GetCardState(card_).settings;
  std::uint64_t sequence = 0;
  for (std::uint16_t count : std::vector<std::uint16_t>{1, 256, 4096, 32767, 100}) {
    ASSERT_EQ(Block(count), 0);
    for (std::size_t k = 0; k < count; ++k, ++sequence) {
      ASSERT_EQ(samples_[k], oxasim::ExpectedSample(oxasim::Waveform::Counter, settings, sequence));
    }
  }
  EXPECT_EQ(StopAD(), 0);
  EXPECT_FALSE(SessionExists());
  EXPECT_TRUE(oxasim::Messages().empty());
  EXPECT_EQ(FramesWritten(), (std::vector<Bytes>{{'3', 0}, {'4', 0}}));
  EXPECT_EQ(oxasim::GetCardState(card_).pendingReplies, 0u) << "the monitor took the J";
}

// The monitor takes whatever lies on the reply pipe as a status. A byte left there by the single
// shot or by Set_Card could show a message, or, if it were a J, end the monitor at once.
TEST_F(SessionTest, ASingleShotThenSetUpThenASessionFindsNoStaleByte) {
  std::vector<unsigned short> once(128);
  unsigned char status = 0xEE;
  GetDataOnce(once.data(), 128, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(Set_Card(799, 0, 1, 1), 0);
  ASSERT_EQ(StartAD(), 0);
  WaitForMonitor();
  EXPECT_TRUE(SessionExists());
  EXPECT_EQ(Block(), 0);
  EXPECT_TRUE(oxasim::Messages().empty());
  EXPECT_EQ(StopAD(), 0);
  EXPECT_EQ(oxasim::GetCardState(card_).pendingReplies, 0u);
}

TEST_F(SessionTest, StartADCreatesTheSessionInOrder) {
  ASSERT_EQ(StartAD(), 0);
  ASSERT_EQ(StopAD(), 0);
  const auto self = std::this_thread::get_id();
  std::vector<oxasim::Call> mine;
  // The monitor logs its calls into the same list at unpredictable points; only the calls of this
  // thread have a fixed order.
  for (const oxasim::Call& call : oxasim::CallLog()) {
    if (call.thread == self) {
      mine.push_back(call);
    }
  }
  ASSERT_GE(mine.size(), 4u);
  EXPECT_EQ(mine[0].op, Op::CreateEventA);
  EXPECT_TRUE(mine[0].manualReset);
  EXPECT_FALSE(mine[0].initialState);
  EXPECT_EQ(mine[1].op, Op::CreateThread);
  EXPECT_EQ(mine[2].op, Op::SetThreadPriority);
  EXPECT_EQ(mine[2].length, 15u);
  // The first write is kept, so StopAD's later stop frame does not replace it. Index 0 can stand
  // for "not found yet" because the first call is the event's creation, checked above.
  std::size_t startWrite = 0;
  std::size_t dataPipeOpen = 0;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (mine[i].op == Op::WriteFile && startWrite == 0) {
      startWrite = i;
    }
    if (mine[i].op == Op::CreateFileA && mine[i].target.ends_with("\\PIPE02")) {
      dataPipeOpen = i;
    }
  }
  EXPECT_LT(startWrite, dataPipeOpen) << "the data pipe opens after the start frame";
  // The monitor's ReadyEvent: manual reset, signalled.
  const auto events = CallsOf(Op::CreateEventA);
  // The order of the two is fixed: StartAD makes its exit event before it creates the thread that
  // makes the second one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].thread, self);
  EXPECT_TRUE(events[1].manualReset);
  EXPECT_TRUE(events[1].initialState);
}

TEST_F(SessionTest, TheDataPathMakesOneRequestAndOneReadPerBlock) {
  ASSERT_EQ(StartAD(), 0);
  WaitForMonitor(); // its ready event exists from now on
  oxasim::ClearCallLog();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Block(512), 0);
  }
  const auto self = std::this_thread::get_id();
  int requests = 0;
  int reads = 0;
  int waits = 0;
  int other = 0;
  // Each block may cost this thread three calls: the wait, the request and the read. Ten blocks
  // give 30, and anything else lands in `other`, which must stay 0. The monitor's own calls are
  // skipped.
  for (const oxasim::Call& call : oxasim::CallLog()) {
    if (call.thread != self) {
      continue;
    }
    if (call.op == Op::DeviceIoControl && call.code == 0x80002010u) {
      ++requests;
    } else if (call.op == Op::ReadFile && call.target.ends_with("\\PIPE02")) {
      ++reads;
    } else if (call.op == Op::WaitForSingleObject && call.length == INFINITE) {
      ++waits;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(requests, 10);
  EXPECT_EQ(reads, 10);
  EXPECT_EQ(waits, 10) << "one wait on the ready event per block";
  EXPECT_EQ(other, 0) << "no discovery, no open on the data path";
  EXPECT_EQ(StopAD(), 0);
}

TEST_F(SessionTest, ASecondStartADChangesNothing) {
  ASSERT_EQ(StartAD(), 0);
  oxasim::ClearCallLog();
  EXPECT_EQ(StartAD(), 6);
  std::size_t mine = 0;
  for (const oxasim::Call& call : oxasim::CallLog()) {
    // The comparison adds 0 or 1. The monitor of the running session may log calls meanwhile, and
    // those do not count against StartAD.
    mine += call.thread == std::this_thread::get_id();
  }
  EXPECT_EQ(mine, 0u) << "no event, no thread, no frame";
  EXPECT_EQ(StopAD(), 0);
}

// The count is checked before the session: without one, 32768 gives 7 while 16 gives 4. The
// largest count allowed, 32767, is read as 65534 bytes; one sample more would be 65536.
TEST_F(SessionTest, TheSampleCountIsLimitedInEveryState) {
  EXPECT_EQ(Block(32768), 7);
  EXPECT_EQ(Block(16), 4) << "no session: no channel for the request";
  ASSERT_EQ(StartAD(), 0);
  EXPECT_EQ(Block(32768), 7);
  EXPECT_EQ(Block(65535), 7);
  oxasim::ClearCallLog();
  EXPECT_EQ(Block(32767), 0);
  const auto reads = CallsOf(Op::ReadFile, "\\PIPE02");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].length, 65534u);
  EXPECT_EQ(StopAD(), 0);
  EXPECT_EQ(Block(32768), 7);
  EXPECT_EQ(Block(16), 4) << "after StopAD";
}

// The return value is that of the stop frame: 0 while a card takes it, 2 once the card is gone.
// The failed wait for a session that does not exist shows only as a message.
TEST_F(SessionTest, StopADWithoutASessionSendsTheStopAndReportsTheWait) {
  EXPECT_EQ(StopAD(), 0);
  EXPECT_EQ(FramesWritten(), (std::vector<Bytes>{{'4', 0}}));
  EXPECT_EQ(Messages(), std::vector<std::string>{WaitFailedText});
  oxasim::RemoveCard(card_);
  EXPECT_EQ(StopAD(), 2);
}

TEST_F(SessionTest, AStartWithoutACardStillMakesASession) {
  oxasim::RemoveCard(card_);
  // The code 2 tells of the start frame, not of the session. A caller who gets it must still call
  // StopAD, since the next StartAD returns 6 until then.
  EXPECT_EQ(StartAD(), 2);
  EXPECT_TRUE(SessionExists());
  EXPECT_EQ(StartAD(), 6);
  EXPECT_EQ(Block(), 4);
  // No "J" can come: StopAD waits its bound, then ends the monitor itself.
  EXPECT_EQ(StopAD(), 2);
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(StartAD(), 2) << "a new session can start";
  EXPECT_EQ(StopAD(), 2);
}

// The overflow report.
TEST_F(SessionTest, AnOverflowIsReportedOnceWithACompleteBlock) {
  // An L is remembered as a mark, not counted, and the next good block reports and clears it. The
  // first block takes samples 0 to 63, so the one with status 102 must start at 64: the report
  // costs no data.
  ASSERT_EQ(StartAD(), 0);
  ASSERT_EQ(Block(), 0);
  oxasim::SendStatus(card_, 'L');
  oxasim::SendStatus(card_, 'L');
  WaitForMonitor();
  EXPECT_EQ(Block(128), 102);
  const oxasim::CardSettings settings = oxasim::GetCardState(card_).settings;
  for (std::size_t k = 0; k < 128; ++k) {
    ASSERT_EQ(samples_[k], oxasim::ExpectedSample(oxasim::Waveform::Counter, settings, 64 + k));
  }
  EXPECT_EQ(Block(), 0) << "two L before one report give one 102";
  EXPECT_EQ(StopAD(), 0);
}

// Only a block that succeeds uses up the report. A failed read (6), a failed request (4) and a
// refused count (7) each return their own code and leave the overflow waiting.
TEST_F(SessionTest, AnOverflowDuringAFailedBlockWaitsForTheNextGoodOne) {
  ASSERT_EQ(StartAD(), 0);
  oxasim::SendStatus(card_, 'L');
  WaitForMonitor();
  FailNext(Op::ReadFile, "PIPE02");
  EXPECT_EQ(Block(), 6);
  FailControlCode(0x80002010);
  EXPECT_EQ(Block(), 4);
  EXPECT_EQ(Block(32768), 7);
  EXPECT_EQ(Block(), 102);
  EXPECT_EQ(Block(), 0);
  EXPECT_EQ(StopAD(), 0);
}

// The overflow mark is not part of the session: neither StopAD nor the next StartAD clears it.
TEST_F(SessionTest, AnOverflowNotReportedBeforeStopADIsReportedInTheNextSession) {
  ASSERT_EQ(StartAD(), 0);
  oxasim::SendStatus(card_, 'L');
  WaitForMonitor();
  EXPECT_EQ(StopAD(), 0);
  ASSERT_EQ(StartAD(), 0);
  EXPECT_EQ(Block(), 102);
  EXPECT_EQ(Block(), 0);
  EXPECT_EQ(StopAD(), 0);
}

// Status bytes.
struct StatusCase {
  // The first byte of the status packet, the only one the monitor acts on.
  std::uint8_t status;
  // The messages expected after that byte; empty where it must be ignored without a word.
  std::vector<std::string> messages;
};

class StatusByteTest : public SessionTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusByteTest, IsActedOnWithoutEndingTheSession) {
  ASSERT_EQ(StartAD(), 0);
  // The second byte is an L so that acting on it would be visible: the Block below would then
  // return 102 and not 0.
  oxasim::SendStatus(card_, GetParam().status, 'L');
  WaitForMonitor();
  EXPECT_EQ(Messages(), GetParam().messages);
  for (const oxasim::Call& box : CallsOf(Op::MessageBoxA)) {
    EXPECT_EQ(box.length, 0u) << "OK button only";
    EXPECT_FALSE(box.name.has_value()) << "no caption of its own";
    EXPECT_EQ(box.parameter, 0u) << "no owner window";
  }
  EXPECT_TRUE(SessionExists());
  EXPECT_EQ(Block(), 0) << "the second byte of a status read is ignored";
  EXPECT_EQ(StopAD(), 0);
}

// L and J are left out because this test does not fit them. L changes the status of the next
// block, and J ends the monitor, so the marker of WaitForMonitor would never be taken.
INSTANTIATE_TEST_SUITE_P(Bytes, StatusByteTest,
                         ::testing::Values(StatusCase{'H', {GainSetText}},
                                           StatusCase{'I', {GainReceivedText}},
                                           StatusCase{'K', {TimedOutText}}, StatusCase{'G', {}},
                                           StatusCase{'M', {}}, StatusCase{0xC8, {}},
                                           StatusCase{0x80, {}}, StatusCase{0xFF, {}},
                                           StatusCase{0, {}}));

// Set_Card accepts gain 50 although this model has no such gain, so the mistake comes to light
// only when the card answers the start with a status. The session runs on and has to be stopped as
// usual.
TEST_F(SessionTest, AGainTheModelLacksIsReportedByTheCardAtTheStart) {
  oxasim::RemoveCard(card_);
  oxasim::CardConfig config;
  config.model = 1; // five-gain amplifier: no gain 50
  card_ = AttachCard(config);
  ASSERT_EQ(Set_Card(799, 0, 1, 50), 0);
  ASSERT_EQ(StartAD(), 0);
  WaitForMonitor();
  EXPECT_EQ(Messages(), std::vector<std::string>{GainSetText});
  EXPECT_EQ(StopAD(), 0);
}

TEST_F(SessionTest, AFailedReplyReadActsOnNothing) {
  // Fails the next three reads of the reply pipe. It is set before StartAD so that the monitor
  // meets it from its first read on.
  FailNext(Op::ReadFile, "PIPE00", 3);
  ASSERT_EQ(StartAD(), 0);
  // Each failed read resets the reply pipe; wait for the third reset.
  for (int i = 0; i < 5000 && CallsOf(Op::DeviceIoControl, "\\PIPE00").size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly one reset for each failed read. The faults are used up by now, so the marker sent next
  // can be read.
  ASSERT_EQ(CallsOf(Op::DeviceIoControl, "\\PIPE00").size(), 3u);
  WaitForMonitor();
  EXPECT_TRUE(oxasim::Messages().empty());
  EXPECT_EQ(Block(), 0);
  EXPECT_EQ(StopAD(), 0);
}

// A J ends the thread but not the session: the handles stay, blocks can still be read, and StartAD
// returns 6 until StopAD has closed everything.
TEST_F(SessionTest, AJWithoutStopADEndsTheMonitorOnly) {
  ASSERT_EQ(StartAD(), 0);
  oxasim::SendStatus(card_, 'J');
  ASSERT_TRUE(oxasim::WaitForThreadsToEnd(5000)) << "the monitor ends on J";
  EXPECT_EQ(StartAD(), 6) << "the session still exists";
  // GetData after the monitor closed its event must not wait on that handle.
  EXPECT_EQ(Block(), 0);
  EXPECT_EQ(Block(), 0);
  // From here on the log holds only the calls of StopAD. Its first wait must succeed at once, and
  // it has no reason to cancel a read.
  oxasim::ClearCallLog();
  EXPECT_EQ(StopAD(), 0);
  EXPECT_TRUE(oxasim::Messages().empty());
  const auto waits = CallsOf(Op::WaitForSingleObject);
  ASSERT_GE(waits.size(), 1u);
  EXPECT_EQ(waits[0].result, WAIT_OBJECT_0) << "the exit event is still signalled";
  EXPECT_EQ(CallsOf(Op::CancelSynchronousIo).size(), 0u);
  EXPECT_FALSE(SessionExists());
  // With the monitor gone, nothing of this session would take another J, and the next reader of
  // the pipe would meet it.
  EXPECT_EQ(oxasim::GetCardState(card_).pendingReplies, 0u) << "no second J left behind";
}

// Faults of the session itself, mended: nothing may be left behind.
TEST_F(SessionTest, AThreadThatCannotBeCreatedLeavesNoEvent) {
  // The exit event already exists when the thread fails, so StartAD has to close it again. No
  // frame may go out either, or the card would run without a session.
  FailNext(Op::CreateThread);
  EXPECT_EQ(StartAD(), 3);
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(oxasim::OpenHandles().events, 0);
  EXPECT_TRUE(FramesWritten().empty());
  EXPECT_EQ(StartAD(), 0) << "Idle: a new session can start";
  EXPECT_EQ(StopAD(), 0);
}

TEST_F(SessionTest, AnExitEventThatCannotBeCreatedMeansNoSession) {
  // The event comes first in StartAD, so its failure must stop everything after it: no thread is
  // created.
  FailNext(Op::CreateEventA);
  EXPECT_EQ(StartAD(), 3);
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(CallsOf(Op::CreateThread).size(), 0u);
}

TEST_F(SessionTest, AMonitorWithoutItsEventStillReadsEveryStatusByte) {
  FailNext(Op::CreateEventA, "", 1, 1); // the ExitEvent is made, the ReadyEvent is not
  ASSERT_EQ(StartAD(), 0);
  oxasim::SendStatus(card_, 'L');
  WaitForMonitor();
  oxasim::ClearCallLog();
  EXPECT_EQ(Block(), 102) << "the monitor reads without its event";
  EXPECT_EQ(CallsOf(Op::WaitForSingleObject).size(), 0u) << "no ReadyEvent: GetData does not wait";
  EXPECT_EQ(StopAD(), 0);
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(oxasim::GetCardState(card_).pendingReplies, 0u) << "the J was read";
  // Replies after the session are the card's answers, not a left-over status.
  CardStruct card{};
  // Ten elements suffice for both lists: the descriptor of the default card gives ten gains and
  // ten rates.
  double gains[10];
  double rates[10];
  card.GainList = gains;
  card.RateList = rates;
  Get_CARDTYPEINFO(&card);
  EXPECT_EQ(card.ChannelCount, 16);
  double value = 0.0;
  Get_CARD_PARA(&value);
  EXPECT_EQ(value, 1.0235);
}

TEST_F(SessionTest, AMonitorThatCannotSetTheExitEventDoesNotHangStopAD) {
  ASSERT_EQ(StartAD(), 0);
  // The monitor reads the J but cannot signal it. StopAD must notice that the thread itself has
  // ended, and so needs no cancel.
  FailNext(Op::SetEvent);
  EXPECT_EQ(StopAD(), 0) << "the monitor's thread has ended: StopAD closes the session";
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(Messages(), std::vector<std::string>{"设置退出事件出错!"});
  EXPECT_EQ(CallsOf(Op::CancelSynchronousIo).size(), 0u);
}

// A close that fails is shown; the handle it left is closed here, by hand.
struct CloseFailureCase {
  // The kind of handle whose close fails; each kind has a message of its own.
  const char* target;
  std::string message;
};

class StopADCloseFailureTest : public SessionTest,
                               public ::testing::WithParamInterface<CloseFailureCase> {};

TEST_P(StopADCloseFailureTest, IsShownAndTheRestIsStillClosed) {
  ASSERT_EQ(StartAD(), 0);
  oxasim::Fault fault{Op::CloseHandle, GetParam().target};
  // The monitor closes an event of its own while it ends. Without this limit the "event" case
  // could hit that one and not the exit event closed by StopAD.
  fault.thread = std::this_thread::get_id();
  oxasim::InjectFault(fault);
  EXPECT_EQ(StopAD(), 0);
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(Messages(), std::vector<std::string>{GetParam().message});
  for (const oxasim::Call& close : CallsOf(Op::CloseHandle)) {
    if (!close.ok) {
      platform::CloseHandle(reinterpret_cast<HANDLE>(close.handle));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Handles, StopADCloseFailureTest,
                         ::testing::Values(CloseFailureCase{"event", "关闭事件句柄失败"},
                                           CloseFailureCase{"thread", "关闭句柄失败"}));

TEST_F(SessionTest, AMonitorThatCannotCloseItsEventSaysSoAndStillEnds) {
  ASSERT_EQ(StartAD(), 0);
  WaitForMonitor();
  FailNext(Op::CloseHandle, "event"); // the first event to close is the monitor's
  EXPECT_EQ(StopAD(), 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{"关闭事件句柄失败"});
  const auto failed = CallsOf(Op::CloseHandle, "event");
  ASSERT_FALSE(failed.empty());
  EXPECT_FALSE(failed[0].ok);
  // The failed close came from another thread, so it was the monitor's own event and not the exit
  // event, which StopAD closes on this thread.
  EXPECT_NE(failed[0].thread, std::this_thread::get_id());
  platform::CloseHandle(reinterpret_cast<HANDLE>(failed[0].handle));
}

TEST_F(SessionTest, StopADClosesTheSessionInOrder) {
  ASSERT_EQ(StartAD(), 0);
  const auto self = std::this_thread::get_id();
  // Filled from the log of StartAD, then compared with the handles StopAD closes. Opens made
  // before the data pipe belong to the start frame and are passed over, since `dataPipe` is still
  // 0 then.
  std::uintptr_t exitEvent = 0, thread = 0, dataPipe = 0, channel = 0;
  for (const oxasim::Call& call : oxasim::CallLog()) {
    if (call.thread != self) {
      continue;
    }
    if (call.op == Op::CreateEventA) {
      exitEvent = call.handle;
    } else if (call.op == Op::CreateThread) {
      thread = call.handle;
    } else if (call.op == Op::CreateFileA && call.target.ends_with("\\PIPE02")) {
      dataPipe = call.handle;
    } else if (call.op == Op::CreateFileA && dataPipe != 0 && call.ok) {
      channel = call.handle; // the discovery after the data pipe: the session's channel
    }
  }
  oxasim::ClearCallLog();
  ASSERT_EQ(StopAD(), 0);
  std::vector<std::uintptr_t> closed;
  for (const oxasim::Call& call : CallsOf(Op::CloseHandle)) {
    if (call.thread == self) {
      closed.push_back(call.handle);
    }
  }
  ASSERT_GE(closed.size(), 4u);
  // Only the last four closes belong to the session; any before them come from sending the stop
  // frame. The size check above keeps `end() - 4` inside the vector.
  const std::vector<std::uintptr_t> last(closed.end() - 4, closed.end());
  // The channel is closed before the data pipe, the reverse of the order in which they were
  // opened.
  EXPECT_EQ(last, (std::vector<std::uintptr_t>{exitEvent, thread, channel, dataPipe}));
}

TEST_F(SessionTest, ASessionWhoseStreamDidNotOpenReportsFourAndClosesThePipe) {
  // Start frame: probe and channel; data stream: probe, pipe, then its channel.
  // Only this thread's opens count: the monitor opens the same paths meanwhile.
  oxasim::Fault fault{Op::CreateFileA, "channel"};
  // The pipe's own open does not match "channel", so three opens pass: the start frame's probe and
  // channel, and the stream's probe. The fourth match, the stream's channel, fails.
  fault.skip = 3;
  fault.thread = std::this_thread::get_id();
  oxasim::InjectFault(fault);
  ASSERT_EQ(StartAD(), 0) << "the stream's failure is not StartAD's";
  // The pipe did open, but without a channel there is nothing to send the block request through.
  EXPECT_EQ(Block(), 4);
  EXPECT_EQ(StopAD(), 0);
}

TEST_F(SessionTest, EverySessionGetsNewObjects) {
  ASSERT_EQ(StartAD(), 0);
  ASSERT_EQ(StopAD(), 0);
  ASSERT_EQ(StartAD(), 0);
  ASSERT_EQ(StopAD(), 0);
  // An object reused by the second session would make any of these three counts too small.
  EXPECT_EQ(CallsOf(Op::CreateEventA).size(), 4u) << "ExitEvent and ReadyEvent, twice";
  EXPECT_EQ(CallsOf(Op::CreateThread).size(), 2u);
  EXPECT_EQ(CallsOf(Op::CreateFileA, "\\PIPE02").size(), 2u);
  for (const oxasim::Call& thread : CallsOf(Op::CreateThread)) {
    EXPECT_FALSE(thread.security);
    EXPECT_EQ(thread.length, 0u) << "default stack size";
    EXPECT_EQ(thread.flags, 0u) << "starts at once";
    EXPECT_EQ(thread.parameter, 0u) << "no argument";
  }
  for (const oxasim::Call& event : CallsOf(Op::CreateEventA)) {
    EXPECT_FALSE(event.security);
    // A named event could turn out to be one that already exists; an unnamed one is new on every
    // call.
    EXPECT_FALSE(event.name.has_value());
  }
}

TEST_F(SessionTest, AStopFrameThatIsNotSentEndsTheSessionAfterTheBound) {
  ASSERT_EQ(StartAD(), 0);
  // Set after StartAD so that it hits the stop frame and not the start frame. The card runs on and
  // sends no J, which leaves the cancel as the only way to end the monitor.
  FailNext(Op::WriteFile, "PIPE01");
  EXPECT_EQ(StopAD(), 5);
  EXPECT_FALSE(SessionExists());
  EXPECT_GE(CallsOf(Op::CancelSynchronousIo).size(), 1u) << "the monitor's read was cancelled";
  EXPECT_EQ(StartAD(), 0) << "and the next session starts normally";
  EXPECT_EQ(StopAD(), 0);
}

// A stop frame that never reaches the card: no "J" can come, so StopAD ends
// the monitor after its bound and reports the frame's code (5: the test above).
struct StopFrameFailureCase {
  const char* name;
  const char* target; // the open that fails on StopAD's thread
  int skip;           // opens of that target let through first
  char code;
};

// Names the cases in the test output. GoogleTest requires these names to be unique and made of
// letters and digits.
std::string StopFrameFailureName(const ::testing::TestParamInfo<StopFrameFailureCase>& info) {
  return info.param.name;
}

class StopFrameFailureTest : public SessionTest,
                             public ::testing::WithParamInterface<StopFrameFailureCase> {};

TEST_P(StopFrameFailureTest, EndsTheSessionAfterTheBoundWithTheFramesCode) {
  ASSERT_EQ(StartAD(), 0);
  WaitForMonitor();
  oxasim::Fault fault{Op::CreateFileA, GetParam().target};
  fault.skip = GetParam().skip;
  fault.thread = std::this_thread::get_id();
  oxasim::InjectFault(fault);
  // Removes the start frame from the log; FramesWritten must find nothing at all below.
  oxasim::ClearCallLog();
  EXPECT_EQ(StopAD(), GetParam().code);
  EXPECT_FALSE(SessionExists());
  EXPECT_TRUE(FramesWritten().empty()) << "the stop frame was not written";
  EXPECT_GE(CallsOf(Op::CancelSynchronousIo).size(), 1u);
  EXPECT_TRUE(oxasim::Messages().empty());
  EXPECT_EQ(StartAD(), 0) << "the next session starts normally";
  EXPECT_EQ(Block(), 0);
  EXPECT_EQ(StopAD(), 0);
}

// With skip 0 the first open of the command pipe fails and gives 2. With skip 1 the probe passes
// and the second "channel" open, the control channel itself, fails and gives 3.
INSTANTIATE_TEST_SUITE_P(Opens, StopFrameFailureTest,
                         ::testing::Values(StopFrameFailureCase{"CommandPipe", "PIPE01", 0, 2},
                                           // OpenCardPipe's probe opens the interface path first.
                                           StopFrameFailureCase{"ControlChannel", "channel", 1, 3}),
                         StopFrameFailureName);

TEST_F(SessionTest, AStopThatTheCardNeverConfirmsReportsSix) {
  // The start frame did not reach the card: the card is not running, takes
  // the stop frame and sends no "J".
  FailNext(Op::WriteFile, "PIPE01");
  ASSERT_EQ(StartAD(), 5);
  WaitForMonitor();
  // The stop frame was sent, so there is no frame error to report; 6 says that the confirmation is
  // missing. A frame that could not be written gives 5, as in the tests above.
  EXPECT_EQ(StopAD(), 6);
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(FramesWritten().back(), (Bytes{'4', 0}));
  EXPECT_GE(CallsOf(Op::CancelSynchronousIo).size(), 1u);
  EXPECT_TRUE(oxasim::Messages().empty()) << "the session was closed, no wait failed";
  EXPECT_EQ(StartAD(), 0);
  EXPECT_EQ(StopAD(), 0) << "a card that confirms gives 0 again";
}

// StopAD that can neither get "J" nor end the monitor gives up, and takes its
// request to stop back: the session goes on exactly as before that StopAD.
TEST_F(SessionTest, AStopADThatGivesUpLeavesTheSessionAsItWas) {
  // Shows that the card answers correctly beforehand, so that the same call at the end can reveal
  // a J left on the reply pipe.
  double value = 0.0;
  Get_CARD_PARA(&value);
  ASSERT_EQ(value, 1.0235);
  ASSERT_EQ(StartAD(), 0);
  WaitForMonitor();
  FailTheStopFrameAndEveryCancel();

  EXPECT_EQ(StopAD(), 5);
  EXPECT_TRUE(SessionExists());
  EXPECT_EQ(Messages(), std::vector<std::string>{WaitFailedText});
  const auto cancels = CallsOf(Op::CancelSynchronousIo);
  ASSERT_GE(cancels.size(), 2u) << "the cancel is tried until the second bound";
  for (const oxasim::Call& call : cancels) {
    EXPECT_FALSE(call.ok);
  }
  EXPECT_EQ(StartAD(), 6) << "the session still exists";

  // The next status byte is acted on, and the monitor reads on after it.
  oxasim::SendStatus(card_, 'L');
  WaitForMonitor();
  // Exactly one: the old monitor has not ended, and the refused StartAD has not added a second.
  EXPECT_EQ(oxasim::LiveThreads(), 1) << "the monitor still runs";
  EXPECT_EQ(Block(), 102);
  EXPECT_EQ(Block(), 0);

  // A later StopAD gets the card's "J" and ends the session cleanly.
  EXPECT_EQ(StopAD(), 0);
  EXPECT_FALSE(SessionExists());
  EXPECT_EQ(Messages(), std::vector<std::string>{WaitFailedText}) << "no second message";
  EXPECT_EQ(oxasim::GetCardState(card_).pendingReplies, 0u) << "no J left for a later reader";
  // Reset, so that a call that writes nothing cannot pass on the value read at the start.
  value = 0.0;
  Get_CARD_PARA(&value);
  EXPECT_EQ(value, 1.0235);
}

TEST_F(SessionTest, RemovingTheCardMidSessionHangsNothing) {
  ASSERT_EQ(StartAD(), 0);
  ASSERT_EQ(Block(), 0);
  oxasim::RemoveCard(card_);
  EXPECT_EQ(Block(), 4);
  // The monitor keeps trying to read, paced: count its discoveries for a while.
  oxasim::ClearCallLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t attempts = CallsOf(Op::SetupDiGetClassDevsA).size();
  // Fewer than 100 discoveries in 500 ms means at least about 5 ms between two attempts on
  // average.
  EXPECT_LT(attempts, 100u) << "the monitor spins on a removed card";
  EXPECT_EQ(StopAD(), 2);
  EXPECT_FALSE(SessionExists());
  card_ = AttachCard();
  EXPECT_EQ(StartAD(), 0) << "a card attached again starts a new session";
  EXPECT_EQ(Block(), 0);
  EXPECT_EQ(StopAD(), 0);
}

TEST_F(SessionTest, AMessageBoxIsNotCutShortByTheBound) {
  oxasim::SetMessageBoxBlocking(true);
  ASSERT_EQ(StartAD(), 0);
  oxasim::SendStatus(card_, 'K');
  ASSERT_TRUE(oxasim::WaitForMessageBox(5000));
  // Atomic because this thread reads it while the other may be writing. `result` needs no such
  // care: it is read only after the join.
  std::atomic<bool> stopped{false};
  char result = -1;
  std::thread stopper([&] {
    result = StopAD();
    stopped = true;
  });
  // Longer than the bound: StopAD must still be waiting for the user.
  std::this_thread::sleep_for(std::chrono::milliseconds(StopWaitBoundMs + 500));
  // A fatal assertion here would return while `stopper` is still joinable, and destroying such a
  // thread ends the whole program.
  EXPECT_FALSE(stopped.load());
  // Has to come before the join: StopAD waits for the monitor, and the monitor waits in the box.
  oxasim::DismissMessageBox();
  stopper.join();
  EXPECT_EQ(result, 0) << "J was read after the box was dismissed";
  EXPECT_EQ(oxasim::CountCalls(Op::CancelSynchronousIo), 0u);
}

TEST_F(SessionTest, AMessageBoxWhileTheMonitorIsBeingEndedHoldsTheSecondBound) {
  oxasim::SetMessageBoxBlocking(true);
  ASSERT_EQ(StartAD(), 0);
  WaitForMonitor();
  FailTheStopFrameAndEveryCancel();
  std::atomic<bool> stopped{false};
  char result = -1;
  std::thread stopper([&] {
    result = StopAD();
    stopped = true;
  });
  // The first bound has passed once StopAD tries to cancel the monitor's read.
  for (int i = 0; i < 10000 && oxasim::CountCalls(Op::CancelSynchronousIo) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Sent only now, so that the box opens during the second bound. The monitor can still read this
  // byte because every cancel of its read fails.
  oxasim::SendStatus(card_, 'K');
  ASSERT_TRUE(oxasim::WaitForMessageBox(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(MonitorEndBoundMs + 500));
  EXPECT_FALSE(stopped.load());
  // Dismiss every box, also one that StopAD might show on giving up.
  while (!stopped.load()) {
    if (oxasim::MessageBoxShowing()) {
      oxasim::DismissMessageBox();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stopper.join();
  EXPECT_EQ(result, 5) << "the monitor took the request once the box was dismissed";
  EXPECT_FALSE(SessionExists()) << "StopAD gave up while the user had a box to dismiss";
  // WaitFailedText would be in this list too if StopAD had given up.
  EXPECT_EQ(Messages(), std::vector<std::string>{TimedOutText});
}

TEST_F(SessionTest, TenThousandSessionsInARowLeaveNothingBehind) {
  // Keeps the call log from growing through ten thousand sessions.
  oxasim::SetCallLogging(false);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(StartAD(), 0) << "session " << i;
    ASSERT_EQ(Block(16), 0) << "session " << i;
    ASSERT_EQ(StopAD(), 0) << "session " << i;
  }
  oxasim::SetCallLogging(true);
  // The handles are counted only after the threads have ended, so that one still in use is not
  // taken for a leak.
  ASSERT_TRUE(oxasim::WaitForThreadsToEnd(5000));
  EXPECT_EQ(oxasim::OpenHandles().total(), 0);
}

} // namespace
