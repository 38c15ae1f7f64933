// Finding and opening the card's interface and pipes.
#include "sim_fixture.h"

#include "transport/discovery.h"

#include "platform/platform.h"

#include <cstring>
#include <string>

using oxasim::Op;

namespace {

class DiscoveryTest : public SimTest {
protected:
  // Plants a known text in the shared path buffer so a test can see whether a call changed it. The
  // text must be shorter than DevicePathSize, as the length is not checked here.
  static void SetDevicePath(const std::string& text) {
    std::memset(DevicePath, 0, DevicePathSize);
    std::memcpy(DevicePath, text.c_str(), text.size() + 1);
  }
  static std::string Path() { return std::string(DevicePath); }
  static void Close(HANDLE handle) {
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next line.
    ASSERT_NE(handle, NoHandle());
    platform::CloseHandle(handle);
  }
};

TEST_F(DiscoveryTest, EveryOpenUsesTheSameModeAndTheListIsAskedForPresentInterfaces) {
  Close(OpenCardPipe(ReplyPipeName));
  Close(OpenCardDevice());
  const auto opens = CallsOf(Op::CreateFileA);
  // A pipe takes two opens, the probe of the interface and the pipe itself; the device takes one.
  ASSERT_EQ(opens.size(), 3u);
  for (const oxasim::Call& open : opens) {
    EXPECT_FALSE(open.security);
    EXPECT_EQ(open.parameter, 0u) << "no template file";
    EXPECT_EQ(open.access, 0xC0000000u);
    EXPECT_EQ(open.share, 0u);
    EXPECT_EQ(open.disposition, 3u);
    EXPECT_EQ(open.flags, 0u);
  }
  for (const oxasim::Call& list : CallsOf(Op::SetupDiGetClassDevsA)) {
    EXPECT_EQ(list.flags, 0x12u);
  }
  // One list for each of the two discoveries, and each list has to be released again.
  EXPECT_EQ(CallsOf(Op::SetupDiDestroyDeviceInfoList).size(), 2u);
}

TEST_F(DiscoveryTest, NoCardEndsAtIndexZeroAndKeepsThePath) {
  oxasim::RemoveCard(card_);
  oxasim::ClearCallLog();
  SetDevicePath("previous path");
  EXPECT_EQ(OpenCardDevice(), NoHandle());
  EXPECT_EQ(OpenCardPipe(ReplyPipeName), NoHandle());
  EXPECT_EQ(Path(), "previous path");
  const auto enumerations = CallsOf(Op::SetupDiEnumDeviceInterfaces);
  // One enumeration per open: ERROR_NO_MORE_ITEMS at index 0 ends the search at once, before the
  // path buffer is written.
  ASSERT_EQ(enumerations.size(), 2u);
  for (const oxasim::Call& call : enumerations) {
    EXPECT_EQ(call.index, 0u);
    EXPECT_EQ(call.error, ERROR_NO_MORE_ITEMS);
  }
  EXPECT_EQ(CallsOf(Op::CreateFileA).size(), 0u) << "no pipe open is tried without a probe";
}

TEST_F(DiscoveryTest, AnInterfaceThatDoesNotOpenIsPassedOver) {
  oxasim::SetOpenable(card_, false);
  const int second = AttachCard();
  Close(OpenCardDevice());
  EXPECT_EQ(Path(), oxasim::CardPath(second));
  const auto opens = CallsOf(Op::CreateFileA);
  // The failed attempt on the first interface is followed by the next one within the same search.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].target, oxasim::CardPath(card_));
  EXPECT_FALSE(opens[0].ok);
  EXPECT_EQ(opens[1].target, oxasim::CardPath(second));
}

TEST_F(DiscoveryTest, AnEnumerationFailureSkipsOnlyThatIndex) {
  const int second = AttachCard();
  // The fault hits index 0 only, with an error other than ERROR_NO_MORE_ITEMS, so the search has
  // to go on to index 1.
  oxasim::InjectFault(
      {Op::SetupDiEnumDeviceInterfaces, "", std::nullopt, 0u, 0, 1, ERROR_GEN_FAILURE});
  Close(OpenCardDevice());
  EXPECT_EQ(Path(), oxasim::CardPath(second));
}

TEST_F(DiscoveryTest, ManyInterfacesThatDoNotOpenDoNotEndTheSearch) {
  oxasim::SetOpenable(card_, false);
  // With the first card this makes 141 interfaces that refuse to open ahead of the one that does.
  for (int i = 0; i < 140; ++i) {
    oxasim::CardConfig config;
    config.openable = false;
    AttachCard(config);
  }
  const int last = AttachCard();
  SetDevicePath("before");
  Close(OpenCardDevice());
  EXPECT_EQ(Path(), oxasim::CardPath(last));
}

TEST_F(DiscoveryTest, WhenNoneOpensThePathOfTheLastTriedRemains) {
  const int second = AttachCard();
  oxasim::SetOpenable(card_, false);
  oxasim::SetOpenable(second, false);
  SetDevicePath("before");
  EXPECT_EQ(OpenCardDevice(), NoHandle());
  // The path is stored before the open is tried and is not put back on failure, unlike the case
  // without a card, where the old text survives.
  EXPECT_EQ(Path(), oxasim::CardPath(second));
}

TEST_F(DiscoveryTest, AFailingDetailQuerySkipsThatInterface) {
  const int second = AttachCard();
  // The first query only learns the size and fails by design; fail the second.
  oxasim::InjectFault({Op::SetupDiGetDeviceInterfaceDetailA, "", std::nullopt, std::nullopt, 1, 1,
                       ERROR_GEN_FAILURE});
  Close(OpenCardDevice());
  EXPECT_EQ(Path(), oxasim::CardPath(second));
  // The skipped interface never gets as far as an open, since its path was not obtained.
  EXPECT_EQ(CallsOf(Op::CreateFileA).size(), 1u);
}

TEST_F(DiscoveryTest, AnEnumerationThatNeverEndsIsBounded) {
  // The error never says that the list has ended, so only the limit MaxEnumerationFailures stops
  // the loop. The device list is still released afterwards.
  oxasim::InjectFault(
      {Op::SetupDiEnumDeviceInterfaces, "", std::nullopt, std::nullopt, 0, -1, ERROR_GEN_FAILURE});
  EXPECT_EQ(OpenCardDevice(), NoHandle());
  EXPECT_EQ(CallsOf(Op::SetupDiEnumDeviceInterfaces).size(), MaxEnumerationFailures);
  EXPECT_EQ(CallsOf(Op::SetupDiDestroyDeviceInfoList).size(), 1u);
}

TEST_F(DiscoveryTest, NoDeviceListMeansNoCard) {
  FailNext(Op::SetupDiGetClassDevsA);
  EXPECT_EQ(OpenCardDevice(), NoHandle());
  EXPECT_EQ(CallsOf(Op::SetupDiEnumDeviceInterfaces).size(), 0u);
}

TEST_F(DiscoveryTest, PipePathsAreBuiltOnTheirOwnDiscoveryAndNeverStack) {
  const std::string base = oxasim::CardPath(card_);
  Close(OpenCardPipe(ReplyPipeName));
  EXPECT_EQ(Path(), base + "\\PIPE00");
  Close(OpenCardPipe(CommandPipeName));
  // The buffer held the PIPE00 path before this call. Discovery writes the bare interface path
  // again first; otherwise the result would end in "\\PIPE00\\PIPE01".
  EXPECT_EQ(Path(), base + "\\PIPE01");
  Close(OpenCardDevice());
  EXPECT_EQ(Path(), base);
  const auto opens = CallsOf(Op::CreateFileA);
  // Two for each pipe and one for the device. Entries 0 and 2 are the probes, which is why the
  // pipes are at 1 and 3.
  ASSERT_EQ(opens.size(), 5u);
  EXPECT_EQ(opens[0].target, base) << "the probe opens the interface first";
  EXPECT_EQ(opens[1].target, base + "\\PIPE00");
  EXPECT_EQ(opens[3].target, base + "\\PIPE01");
  EXPECT_EQ(CallsOf(Op::CloseHandle).size(), 5u) << "two probes, and the three handles returned";
}

TEST_F(DiscoveryTest, APipeThatDoesNotOpenAfterTheProbeLeavesNothingOpen) {
  // The fault names the pipe, so the probe of the interface succeeds and only the open after it
  // fails.
  FailNext(Op::CreateFileA, "PIPE02");
  EXPECT_EQ(OpenCardPipe(DataPipeName), NoHandle());
}

// Paths against the 255 characters of the module buffer.
struct LongPathCase {
  // Length of the interface path without its terminating null.
  std::size_t length;
  bool interfaceOpens;
  // A pipe name adds seven characters with its backslash: 248 + 7 = 255 still fits, while 249 + 7
  // = 256 does not.
  bool pipeOpens;
};

class LongPathTest : public DiscoveryTest, public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(LongPathTest, NothingIsWrittenPastTheBuffer) {
  const LongPathCase c = GetParam();
  oxasim::RemoveCard(card_);
  std::string path = "\\\\?\\sim#";
  // The prefix has eight characters, so a length of 248 gets 240 fillers. A length below eight
  // would wrap around in this unsigned subtraction.
  path += std::string(c.length - path.size(), 'x');
  oxasim::CardConfig config;
  config.path = path;
  AttachCard(config);
  SetDevicePath("before");
  HANDLE channel = OpenCardDevice();
  EXPECT_EQ(channel != NoHandle(), c.interfaceOpens);
  if (channel != NoHandle()) {
    platform::CloseHandle(channel);
    EXPECT_EQ(Path(), path);
  } else {
    EXPECT_EQ(Path(), "before") << "an interface whose path does not fit is not tried";
  }
  HANDLE pipe = OpenCardPipe(ReplyPipeName);
  EXPECT_EQ(pipe != NoHandle(), c.pipeOpens);
  if (pipe != NoHandle()) {
    platform::CloseHandle(pipe);
    EXPECT_EQ(Path(), path + "\\PIPE00");
  }
  // At 255 characters the path takes up everything but this last byte, which must remain the
  // terminator.
  EXPECT_EQ(DevicePath[DevicePathSize - 1], '\0');
}

// The values lie on both sides of the two limits, 248 and 249 for the pipe path, 255 and 256 for
// the interface path, with 400 far beyond both.
INSTANTIATE_TEST_SUITE_P(Lengths, LongPathTest,
                         ::testing::Values(LongPathCase{248, true, true},
                                           LongPathCase{249, true, false},
                                           LongPathCase{255, true, false},
                                           LongPathCase{256, false, false},
                                           LongPathCase{400, false, false}));

TEST_F(DiscoveryTest, ATooLongInterfaceIsPassedOverForTheNextOne) {
  oxasim::RemoveCard(card_);
  oxasim::CardConfig longOne;
  // 304 characters, more than the buffer holds, so this interface is skipped and the search
  // continues.
  longOne.path = std::string("\\\\?\\") + std::string(300, 'y');
  AttachCard(longOne);
  const int second = AttachCard();
  Close(OpenCardDevice());
  EXPECT_EQ(Path(), oxasim::CardPath(second));
}

} // namespace
