/*
 * Sets up a reset simulator with one attached card before each test, and afterwards checks that
 * its threads have ended and that no handle was left open or used after closing. In between, tests
 * use the free functions to read the call log back as filtered lists and to queue faults that make
 * chosen calls fail.
 */
#include "sim_fixture.h"

void SimTest::SetUp() {
  oxasim::Reset();
  // The log is off outside tests; these tests read every call, blocks included.
  oxasim::SetCallLogging(true);
  oxasim::SetCallLogBlockData(true);
  oxasim::SetMessageBoxQuiet(true);
  oxasim::SetMessageBoxBlocking(false);
  card_ = AttachCard();
  // Cleared last, so that the log a test reads starts with its own calls.
  oxasim::ClearCallLog();
}

void SimTest::TearDown() {
  // ASSERT leaves the function here, so the simulator is not reset under a running thread.
  ASSERT_TRUE(oxasim::WaitForThreadsToEnd(5000)) << "a simulated thread is still running";
  const oxasim::HandleCounts open = oxasim::OpenHandles();
  EXPECT_EQ(open.files, 0) << "file handles left open";
  EXPECT_EQ(open.events, 0) << "events left open";
  EXPECT_EQ(open.threads, 0) << "thread handles left open";
  EXPECT_EQ(open.setupSets, 0) << "device information sets left";
  EXPECT_EQ(oxasim::InvalidHandleUses(), 0) << "a handle was used after it was closed";
  oxasim::Reset();
}

int SimTest::AttachCard(oxasim::CardConfig config) {
  config.paced = false;
  // Sine is replaced even when a test asks for it; other waveforms pass unchanged.
  if (config.waveform == oxasim::Waveform::Sine) {
    config.waveform = oxasim::Waveform::Counter;
  }
  return oxasim::AttachCard(config);
}

std::vector<oxasim::Call> CallsOf(oxasim::Op op, const std::string& suffix) {
  std::vector<oxasim::Call> calls;
  for (const oxasim::Call& call : oxasim::CallLog()) {
    // The size is compared first because the subtraction would wrap for a target shorter than the
    // suffix.
    if (call.op == op && (suffix.empty() || (call.target.size() >= suffix.size() &&
                                             call.target.compare(call.target.size() - suffix.size(),
                                                                 suffix.size(), suffix) == 0))) {
      calls.push_back(call);
    }
  }
  return calls;
}

std::vector<oxasim::Bytes> FramesWritten() {
  std::vector<oxasim::Bytes> frames;
  for (const oxasim::Call& call : CallsOf(oxasim::Op::WriteFile, "\\PIPE01")) {
    frames.push_back(call.data);
  }
  return frames;
}

void FailNext(oxasim::Op op, const std::string& target, int times, int skip) {
  // Fault takes skip before times, the reverse of this function's parameters. With times 1 and
  // skip 1 the first match passes and the second fails.
  oxasim::Fault fault{op, target, std::nullopt, std::nullopt, skip, times, ERROR_GEN_FAILURE};
  oxasim::InjectFault(fault);
}

void FailControlCode(DWORD code, int times) {
  oxasim::Fault fault{
      oxasim::Op::DeviceIoControl, "", code, std::nullopt, 0, times, ERROR_GEN_FAILURE};
  oxasim::InjectFault(fault);
}
