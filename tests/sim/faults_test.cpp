// Fault injection and the call log.
#include "sim_test_util.h"

namespace {

// Makes platform calls against injected faults and checks which calls fail, with what return value
// and last error, and how the call log shows them. A fault names an operation and can be narrowed
// by target, control code or index; a matching call uses up one of its times, and once they are
// spent the same call succeeds. The order of calls inside a test therefore decides which one
// fails, so adding or moving a call can shift a failure onto another line.
DWORD WINAPI DoNothing(LPVOID) {
  return 0;
}

class FaultsTest : public SimUnitTest {
protected:
  void SetUp() override {
    SimUnitTest::SetUp();
    card_ = oxasim::AttachCard();
  }
  int card_ = -1;
};

TEST_F(FaultsTest, SkipAndTimesSelectWhichMatchingCallsFail) {
  struct Case {
    // Matching calls let through before the first failure.
    int skip;
    // Failures after the skipped calls; -1 never runs out. With skip 1 and times 2, open 0
    // succeeds, opens 1 and 2 fail and open 3 succeeds again.
    int times;
    std::vector<bool> opens; // outcome of six opens of PIPE01
  };
  const Case cases[] = {
      {0, 1, {false, true, true, true, true, true}},
      {1, 2, {true, false, false, true, true, true}},
      {2, -1, {true, true, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " times " << c.times);
    // Keeps the cases independent of their order: a fault with times -1 would go on failing the
    // opens of a later case.
    oxasim::ClearFaults();
    oxasim::InjectFault({oxasim::Op::CreateFileA, "PIPE01", std::nullopt, std::nullopt, c.skip,
                         c.times, ERROR_SHARING_VIOLATION});
    for (std::size_t i = 0; i < c.opens.size(); ++i) {
      // Opening this pipe in between also shows that a call on another target uses up neither skip
      // nor times.
      HANDLE other = Open(card_, "\\PIPE00"); // another target: never fails
      ASSERT_NE(other, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(platform::CloseHandle(other));
      HANDLE h = Open(card_, "\\PIPE01");
      EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens[i]) << "open " << i;
      if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(platform::CloseHandle(h));
      } else {
        EXPECT_EQ(platform::GetLastError(), ERROR_SHARING_VIOLATION);
      }
    }
  }
}

TEST_F(FaultsTest, EachOperationFailsWithItsOwnFailureValue) {
  const DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  for (const oxasim::Op op :
       {oxasim::Op::CreateEventA, oxasim::Op::CreateThread, oxasim::Op::WaitForSingleObject,
        oxasim::Op::SetEvent, oxasim::Op::SetupDiGetClassDevsA}) {
    // The empty target matches whatever object the call is on, and times 1 lets the next call of
    // the same operation succeed.
    oxasim::InjectFault({op, "", std::nullopt, std::nullopt, 0, 1, error});
  }
  EXPECT_EQ(platform::CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(platform::GetLastError(), error);
  // Created signalled, so that the last wait, which meets no fault, returns at once instead of
  // blocking for ever.
  HANDLE event = platform::CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(platform::CreateThread(nullptr, 0, DoNothing, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(oxasim::LiveThreads(), 0);
  EXPECT_EQ(platform::WaitForSingleObject(event, INFINITE), WAIT_FAILED);
  EXPECT_EQ(platform::GetLastError(), error);
  EXPECT_FALSE(platform::SetEvent(event));
  const GUID guid{};
  EXPECT_EQ(platform::SetupDiGetClassDevsA(&guid, nullptr, nullptr, 0x12), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0); // all spent
  EXPECT_TRUE(platform::CloseHandle(event));

  std::size_t failed = 0;
  for (const oxasim::Call& call : oxasim::CallLog()) {
    if (!call.ok) {
      EXPECT_EQ(call.error, error) << oxasim::OpName(call.op);
      ++failed;
    }
  }
  // One failure for each injected operation; the repeated calls are logged as ok.
  EXPECT_EQ(failed, 5u);
}

TEST_F(FaultsTest, ControlCodeAndIndexNarrowAFault) {
  // The identity read below is also a DeviceIoControl on the channel, but its control code
  // differs, so it passes and leaves the fault to the first sample request.
  oxasim::InjectFault(
      {oxasim::Op::DeviceIoControl, "channel", 0x80002010u, std::nullopt, 0, 1, ERROR_GEN_FAILURE});
  HANDLE channel = Open(card_);
  std::uint8_t byte = 0;
  std::string identity = ControlRequestBytes(1, &byte, 0x472);
  DWORD returned = 0;
  EXPECT_TRUE(platform::DeviceIoControl(channel, kControlReadCode, identity.data(),
                                        static_cast<DWORD>(identity.size()), &byte, 1, &returned,
                                        nullptr));
  EXPECT_FALSE(RequestSamples(channel, 2));
  EXPECT_EQ(platform::GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(RequestSamples(channel, 2));
  EXPECT_TRUE(platform::CloseHandle(channel));

  const int second = oxasim::AttachCard();
  oxasim::InjectFault(
      {oxasim::Op::SetupDiEnumDeviceInterfaces, "", std::nullopt, 0u, 0, 1, ERROR_GEN_FAILURE});
  const GUID cardGuid = {
      0x77F49320u, 0x16EFu, 0x11D2u, {0xADu, 0x51u, 0x00u, 0x60u, 0x97u, 0xB5u, 0x14u, 0xDDu}};
  HDEVINFO set = platform::SetupDiGetClassDevsA(&cardGuid, nullptr, nullptr, 0x12);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(platform::SetupDiEnumDeviceInterfaces(set, nullptr, &cardGuid, 0, &data));
  EXPECT_EQ(platform::GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(platform::SetupDiEnumDeviceInterfaces(set, nullptr, &cardGuid, 1, &data));
  EXPECT_TRUE(platform::SetupDiDestroyDeviceInfoList(set));
  // The failed call for index 0 is not counted under the second card's path.
  EXPECT_EQ(oxasim::CountCalls(oxasim::Op::SetupDiEnumDeviceInterfaces, oxasim::CardPath(second)),
            1u);
}

} // namespace
