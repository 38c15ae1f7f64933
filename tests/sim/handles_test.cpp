// The handle table, events, threads and waits.
#include "sim_test_util.h"

#include <atomic>

namespace {

// Checks how the simulated handle table hands out, counts and rejects handles, and how waits
// behave on events and threads. Handle values are compared directly, which works because a freed
// slot is the next one given out; an extra create or close in between would change them. The
// misuse counters add up over a test, so their expected values depend on every bad call made
// before. The thread test shares two globals with its thread function and sets both before the
// thread starts.
class HandlesTest : public SimUnitTest {};

TEST_F(HandlesTest, FreedSlotsAreReusedSoUseAfterCloseIsCounted) {
  HANDLE first = platform::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(platform::CloseHandle(first));
  HANDLE second = platform::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(second, first); // the last freed slot comes back first
  ASSERT_TRUE(platform::CloseHandle(second));
  EXPECT_EQ(oxasim::InvalidHandleUses(), 0);

  // Nothing has been created since the close, so the slot is empty and the handle is stale. Had a
  // new event taken the slot, these calls would reach that event instead and count as valid.
  EXPECT_FALSE(platform::CloseHandle(second));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::WaitForSingleObject(second, 0), WAIT_FAILED);
  EXPECT_FALSE(platform::SetEvent(second));
  // One each for the second close, the wait and SetEvent.
  EXPECT_EQ(oxasim::InvalidHandleUses(), 3);

  // An empty handle fails the same way but is counted apart.
  EXPECT_EQ(platform::WaitForSingleObject(nullptr, INFINITE), WAIT_FAILED);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(platform::CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(oxasim::InvalidHandleUses(), 3);
  // nullptr and INVALID_HANDLE_VALUE both count as empty.
  EXPECT_EQ(oxasim::NullHandleUses(), 2);
}

TEST_F(HandlesTest, EventsFollowTheirResetKind) {
  struct Case {
    // A manual-reset event stays signalled through its waits, while a successful wait on an
    // auto-reset one takes the signal. With manual FALSE and initial TRUE the first wait succeeds
    // and the second times out, and SetEvent then pays for exactly one more.
    BOOL manual;
    BOOL initial;
    DWORD first, second;       // two waits before SetEvent
    DWORD afterSet, afterSet2; // two waits after it
  };
  const Case cases[] = {
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_OBJECT_0, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    HANDLE event = platform::CreateEventA(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(event, nullptr);
    // A timeout of 0 only polls, so an unsignalled event gives WAIT_TIMEOUT and cannot hang the
    // test.
    EXPECT_EQ(platform::WaitForSingleObject(event, 0), c.first);
    EXPECT_EQ(platform::WaitForSingleObject(event, 0), c.second);
    EXPECT_TRUE(platform::SetEvent(event));
    EXPECT_EQ(platform::WaitForSingleObject(event, 0), c.afterSet);
    EXPECT_EQ(platform::WaitForSingleObject(event, 0), c.afterSet2);
    EXPECT_TRUE(platform::CloseHandle(event));
  }
  EXPECT_EQ(oxasim::OpenHandles().total(), 0);
}

std::atomic<bool> gPassedExitThread{false};
// Holds the thread back until the test has looked at it alive. It must stay open until the thread
// has passed its wait.
HANDLE gGo = nullptr;

DWORD WINAPI WaitThenExit(LPVOID) {
  platform::WaitForSingleObject(gGo, INFINITE);
  platform::ExitThread(7);
  gPassedExitThread = true; // never reached
  return 0;
}

TEST_F(HandlesTest, ThreadHandleIsSignalledWhenTheThreadEndsAndStaysOpen) {
  gPassedExitThread = false;
  gGo = platform::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(gGo, nullptr);
  HANDLE thread = platform::CreateThread(nullptr, 0, WaitThenExit, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(platform::SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
  // The thread cannot end before gGo is set, so this result does not depend on timing.
  EXPECT_EQ(platform::WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  EXPECT_EQ(oxasim::LiveThreads(), 1);

  ASSERT_TRUE(platform::SetEvent(gGo));
  EXPECT_EQ(platform::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(oxasim::WaitForThreadsToEnd(INFINITE));
  EXPECT_EQ(oxasim::LiveThreads(), 0);
  EXPECT_FALSE(gPassedExitThread);

  const oxasim::HandleCounts open = oxasim::OpenHandles();
  EXPECT_EQ(open.threads, 1); // ended, but its handle is the creator's to close
  EXPECT_EQ(open.events, 1);
  EXPECT_EQ(oxasim::CountCalls(oxasim::Op::ExitThread), 1u);
  for (const oxasim::Call& call : oxasim::CallLog()) {
    if (call.op == oxasim::Op::SetThreadPriority) {
      // The log keeps the requested priority in the length field.
      EXPECT_EQ(call.length, static_cast<DWORD>(THREAD_PRIORITY_TIME_CRITICAL));
    }
  }
  EXPECT_TRUE(platform::CloseHandle(thread));
  EXPECT_TRUE(platform::CloseHandle(gGo));
  EXPECT_EQ(oxasim::OpenHandles().total(), 0);
}

// With the log off, a wait on a signalled manual-reset event passes without
// the lock. Nothing about that pass may outlive the event or hide a fault.
TEST_F(HandlesTest, WaitsWithoutTheLogStillSeeClosesResetsAndFaults) {
  oxasim::SetCallLogging(false);
  HANDLE open = platform::CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(platform::WaitForSingleObject(open, INFINITE), WAIT_OBJECT_0);

  ASSERT_TRUE(platform::CloseHandle(open));
  EXPECT_EQ(platform::WaitForSingleObject(open, 0), WAIT_FAILED) << "closed";
  HANDLE reused = platform::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(reused, open) << "the freed slot comes back";
  // The handle value is the same as that of the closed, signalled event, so a signal remembered by
  // value would wrongly give WAIT_OBJECT_0 here.
  EXPECT_EQ(platform::WaitForSingleObject(reused, 0), WAIT_TIMEOUT) << "a new, unsignalled event";
  ASSERT_TRUE(platform::CloseHandle(reused));

  HANDLE signalled = platform::CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // The fields left out take their defaults, which the next checks show to be one failure with
  // ERROR_GEN_FAILURE.
  oxasim::InjectFault({.op = oxasim::Op::WaitForSingleObject, .target = "event"});
  EXPECT_EQ(platform::WaitForSingleObject(signalled, INFINITE), WAIT_FAILED) << "the fault";
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(platform::WaitForSingleObject(signalled, INFINITE), WAIT_OBJECT_0) << "used up";
  ASSERT_TRUE(platform::SetEvent(signalled));

  // The signalled event is left open on purpose, so that its slot comes back through Reset and not
  // through CloseHandle.
  oxasim::Reset(); // closes every handle
  oxasim::SetCallLogging(false);
  HANDLE afterReset = platform::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(afterReset, signalled) << "the table starts again at its first slot";
  EXPECT_EQ(platform::WaitForSingleObject(afterReset, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(platform::CloseHandle(afterReset));
  // Turned on again so that the setting does not outlast the test.
  oxasim::SetCallLogging(true);
}

} // namespace
