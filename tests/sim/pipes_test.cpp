// The card's driver: opening the interface and its pipes, the reply queue,
// the control requests, sample reads, removal and cancellation.
#include "sim_test_util.h"

#include <atomic>
#include <thread>

namespace {

// Exercises the simulated driver through the calls a client makes: open the card's path or one of
// its pipes, send commands, request samples on the channel and read them from PIPE02, or read
// replies from PIPE00. Samples need two steps, a request on the channel and then a read of the
// pipe, and the card must have been started with the '3' command. The tests on blocked reads use a
// second thread and wait until the simulator reports the read as blocked before they act, so that
// they do not depend on timing.
class PipesTest : public SimUnitTest {
protected:
  void SetUp() override {
    SimUnitTest::SetUp();
    oxasim::CardConfig config;
    // Without pacing and with a counter as signal, the sample values follow from the set-up and
    // the sample's position alone, so they can be compared exactly.
    config.paced = false;
    config.waveform = oxasim::Waveform::Counter;
    card_ = oxasim::AttachCard(config);
  }
  int card_ = -1;
};

TEST_F(PipesTest, InterfacePathAndItsThreePipesOpenAndNothingElse) {
  struct Case {
    std::string suffix;
    DWORD error; // 0: opens
  };
  const Case cases[] = {
      {"", 0},
      {"\\PIPE00", 0},
      {"\\PIPE01", 0},
      {"\\PIPE02", 0},
      {"\\pipe02", 0},
      {"\\PIPE03", ERROR_FILE_NOT_FOUND},
      {"\\", ERROR_FILE_NOT_FOUND},
      {"PIPE00", ERROR_FILE_NOT_FOUND},
      {"\\PIPE00\\PIPE01", ERROR_FILE_NOT_FOUND},
  };
  // The handles stay open through the loop, so each later open also shows that the earlier ones do
  // not shut it out.
  std::vector<HANDLE> open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    HANDLE h = Open(card_, c.suffix); // several at once, all with share mode 0
    if (c.error == 0) {
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      open.push_back(h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(platform::GetLastError(), c.error);
    }
  }
  // The path itself, the three pipes, and PIPE02 once more by its lower-case name.
  EXPECT_EQ(oxasim::OpenHandles().files, 5);
  const oxasim::Call open0 = oxasim::CallLog().front();
  EXPECT_EQ(open0.op, oxasim::Op::CreateFileA);
  EXPECT_EQ(open0.target, oxasim::CardPath(card_));
  EXPECT_EQ(open0.access, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(open0.share, 0u);
  EXPECT_EQ(open0.disposition, OPEN_EXISTING);
  EXPECT_EQ(open0.flags, 0u);
  for (HANDLE h : open) {
    EXPECT_TRUE(platform::CloseHandle(h));
  }

  // The card is still attached, so the error is a denied access and not a missing file.
  oxasim::SetOpenable(card_, false);
  EXPECT_EQ(Open(card_, "\\PIPE00"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(PipesTest, ReplyPipeReadsArePacketOriented) {
  HANDLE pipe = Open(card_, "\\PIPE00");
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // Three packets of 1, 5 and 2 bytes are queued. A read never joins two of them: the first asks
  // for 2 bytes and gets 1, although more are waiting.
  oxasim::SendReply(card_, {'7'});
  oxasim::SendReply(card_, {1, 2, 3, 4, 5});
  oxasim::SendStatus(card_, 'L');
  EXPECT_EQ(Read(pipe, 2), (oxasim::Bytes{'7'}));  // a short packet ends the read
  EXPECT_EQ(Read(pipe, 2), (oxasim::Bytes{1, 2})); // the rest stays at the head
  EXPECT_EQ(Read(pipe, 16), (oxasim::Bytes{3, 4, 5}));
  EXPECT_EQ(Read(pipe, 0), oxasim::Bytes{}); // returns at once, takes nothing
  EXPECT_EQ(Read(pipe, 2), (oxasim::Bytes{'L', 0}));
  EXPECT_EQ(oxasim::GetCardState(card_).pendingReplies, 0u);
  EXPECT_TRUE(platform::CloseHandle(pipe));
}

TEST_F(PipesTest, IdentityReadDecodesTheRequestBlock) {
  HANDLE channel = Open(card_);
  ASSERT_NE(channel, INVALID_HANDLE_VALUE);
  for (const std::uint8_t identity : {std::uint8_t{24}, std::uint8_t{27}, std::uint8_t{0xC8}}) {
    oxasim::SetIdentity(card_, identity);
    // Cleared in each round, so that an answer left from the round before cannot pass for a new
    // one.
    std::uint8_t byte = 0;
    // The block carries the address of byte, so it has to be built for this very variable, which
    // must outlive the call.
    std::string request = ControlRequestBytes(1, &byte, 0x472);
    DWORD returned = 0;
    ASSERT_TRUE(platform::DeviceIoControl(channel, kControlReadCode, request.data(),
                                          static_cast<DWORD>(request.size()), &byte, 1, &returned,
                                          nullptr));
    EXPECT_EQ(byte, identity);
    EXPECT_EQ(oxasim::CallLog().back().data,
              oxasim::Bytes(request.begin(), request.end())); // the input bytes, logged
  }

  std::uint8_t byte = 0;
  DWORD returned = 0;
  // A block of the other target's size, a wrong selector or length, a pipe handle.
  std::string otherSize = ControlRequestBytes(1, &byte, 0x472);
  // The block is 16 bytes long with 4-byte pointers and 24 with 8-byte ones; this gives it the
  // length that does not fit the build.
  otherSize.resize(sizeof(void*) == 4 ? 24 : 16);
  EXPECT_FALSE(platform::DeviceIoControl(channel, kControlReadCode, otherSize.data(),
                                         static_cast<DWORD>(otherSize.size()), &byte, 1, &returned,
                                         nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  // The block asks for 2 bytes, where the identity is a single one.
  std::string wrongLength = ControlRequestBytes(2, &byte, 0x472);
  EXPECT_FALSE(platform::DeviceIoControl(channel, kControlReadCode, wrongLength.data(),
                                         static_cast<DWORD>(wrongLength.size()), &byte, 1,
                                         &returned, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE pipe = Open(card_, "\\PIPE00");
  // This block is valid, so the refusal comes from the kind of handle, and with a different error.
  std::string request = ControlRequestBytes(1, &byte, 0x472);
  EXPECT_FALSE(platform::DeviceIoControl(pipe, kControlReadCode, request.data(),
                                         static_cast<DWORD>(request.size()), &byte, 1, &returned,
                                         nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(platform::CloseHandle(pipe));
  EXPECT_TRUE(platform::CloseHandle(channel));
}

TEST_F(PipesTest, SampleReadDeliversTheCounterWaveformInOrder) {
  // Set-up: divisor 799, gain code 0, 3 channels from channel 14 (wrapping at 16).
  SendFrame(card_, {'2', 0x03, 0x1F, 0, 0, 0, 3, 0, 14, 0, 0});
  SendFrame(card_, {'3', 0});
  HANDLE data = Open(card_, "\\PIPE02");
  HANDLE channel = Open(card_);
  std::vector<std::uint16_t> received;
  // The sizes add up to 2054 samples, enough to take the 11-bit counter past its wrap at 2048. The
  // first block ends in the middle of a scan of three, so the next has to carry on from there.
  for (const std::uint16_t samples : {std::uint16_t{5}, std::uint16_t{2048}, std::uint16_t{1}}) {
    ASSERT_TRUE(RequestSamples(channel, static_cast<std::uint16_t>(2 * samples)));
    // The request gives its length in bytes, low byte first: 2048 samples are 4096 bytes, sent as
    // 0x00, 0x10.
    EXPECT_EQ(oxasim::CallLog().back().packet,
              (oxasim::Bytes{0, 0, 0, static_cast<std::uint8_t>((2 * samples) & 0xFF),
                             static_cast<std::uint8_t>((2 * samples) >> 8), 0x81}));
    // A longer read returns only what was asked for.
    const oxasim::Bytes bytes = Read(data, 2u * samples + 10u);
    ASSERT_EQ(bytes.size(), 2u * samples);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      // Samples arrive low byte first.
      received.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
    }
  }
  const std::uint16_t channels[] = {14, 15, 0};
  for (std::size_t k = 0; k < received.size(); ++k) {
    // The channel sits above the 11 counter bits, and the counter advances with every sample, not
    // every scan. Sample 1 is channel 15 with count 1, so 15 * 2048 + 1 = 30721; sample 2048 is
    // channel 0 with the count back at 0, so 0.
    const auto expected =
        static_cast<std::uint16_t>(channels[k % 3] << 11 | static_cast<std::uint16_t>(k & 0x7FF));
    ASSERT_EQ(received[k], expected) << "sample " << k;
    // The other tests may lean on ExpectedSample, so it is held against the formula written out
    // here.
    ASSERT_EQ(received[k], oxasim::ExpectedSample(card_, k));
  }
  EXPECT_EQ(oxasim::GetCardState(card_).samplesSent, received.size());
  EXPECT_TRUE(platform::CloseHandle(channel));
  EXPECT_TRUE(platform::CloseHandle(data));
}

TEST_F(PipesTest, ResetPipeDropsThePendingRequestAndABegunReply) {
  SendFrame(card_, {'3', 0});
  HANDLE data = Open(card_, "\\PIPE02");
  HANDLE replies = Open(card_, "\\PIPE00");
  HANDLE channel = Open(card_);
  // This request is never read. If the reset left it pending, the read below could return its
  // bytes and not just the 10 asked for afterwards.
  ASSERT_TRUE(RequestSamples(channel, 100));
  DWORD returned = 0;
  EXPECT_TRUE(
      platform::DeviceIoControl(data, kResetPipeCode, nullptr, 0, nullptr, 0, &returned, nullptr));
  ASSERT_TRUE(RequestSamples(channel, 10));
  EXPECT_EQ(Read(data, 100).size(), 10u);

  // On PIPE00 only the rest of a packet already begun goes; whole packets stay
  // with the card, so a failed read followed by a reset loses no status.
  oxasim::SendReply(card_, {'x', 'y', 'z'});
  oxasim::SendStatus(card_, 'J');
  // Takes one byte of three, which leaves "yz" as the rest of a begun packet.
  EXPECT_EQ(Read(replies, 1), oxasim::Bytes{'x'});
  // The first reset drops that rest. The second finds no begun packet and must leave the whole
  // status packet behind it alone.
  EXPECT_TRUE(platform::DeviceIoControl(replies, kResetPipeCode, nullptr, 0, nullptr, 0, &returned,
                                        nullptr));
  EXPECT_TRUE(platform::DeviceIoControl(replies, kResetPipeCode, nullptr, 0, nullptr, 0, &returned,
                                        nullptr));
  EXPECT_EQ(Read(replies, 2), (oxasim::Bytes{'J', 0}));
  EXPECT_FALSE(platform::DeviceIoControl(channel, kResetPipeCode, nullptr, 0, nullptr, 0, &returned,
                                         nullptr)); // not a pipe
  for (HANDLE h : {channel, replies, data}) {
    EXPECT_TRUE(platform::CloseHandle(h));
  }
}

TEST_F(PipesTest, RemovalFailsABlockedReadAndLaterCallsButNotClose) {
  HANDLE pipe = Open(card_, "\\PIPE00");
  HANDLE commands = Open(card_, "\\PIPE01");
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::atomic<DWORD> error{0};
  // The last error belongs to the thread that made the call, so the reader fetches it itself and
  // hands it over in the atomic.
  std::thread reader([&] {
    std::uint8_t buffer[2];
    DWORD read = 0;
    if (!platform::ReadFile(pipe, buffer, 2, &read, nullptr)) {
      error = platform::GetLastError();
    }
  });
  // The card may go only once the read is waiting; otherwise the test could see a read that failed
  // on entry and not one that was interrupted.
  ASSERT_TRUE(oxasim::WaitForBlockedReads(1, 10000));
  oxasim::RemoveCard(card_);
  reader.join();
  EXPECT_EQ(error.load(), ERROR_DEVICE_NOT_CONNECTED);

  const std::uint8_t frame[2] = {'M', 0};
  DWORD written = 0;
  // A handle opened before the removal reports a lost device, while a new open below no longer
  // finds the path.
  EXPECT_FALSE(platform::WriteFile(commands, frame, 2, &written, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Open(card_), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  // Removal does not close handles; they remain the caller's to close.
  EXPECT_TRUE(platform::CloseHandle(pipe));
  EXPECT_TRUE(platform::CloseHandle(commands));
  EXPECT_EQ(oxasim::OpenHandles().files, 0);
}

HANDLE gReplyPipe = nullptr;
std::atomic<DWORD> gReadError{0};

// Makes one read on gReplyPipe and stores its outcome, 0 for success. It uses globals, so both
// must be set before the thread is created.
DWORD WINAPI ReadOneReply(LPVOID) {
  std::uint8_t buffer[2];
  DWORD read = 0;
  gReadError =
      platform::ReadFile(gReplyPipe, buffer, 2, &read, nullptr) ? 0u : platform::GetLastError();
  return 0;
}

TEST_F(PipesTest, CancelSynchronousIoEndsOnlyAPendingRead) {
  gReplyPipe = Open(card_, "\\PIPE00");
  ASSERT_NE(gReplyPipe, INVALID_HANDLE_VALUE);
  gReadError = 0;
  // Created through the platform and not as a std::thread, because CancelSynchronousIo takes the
  // thread's handle.
  HANDLE thread = platform::CreateThread(nullptr, 0, ReadOneReply, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(oxasim::WaitForBlockedReads(1, 10000));
  EXPECT_TRUE(platform::CancelSynchronousIo(thread));
  // Once the thread has ended, gReadError holds its final value.
  EXPECT_EQ(platform::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(gReadError.load(), ERROR_OPERATION_ABORTED);

  // Nothing pending now: nothing to cancel, and no later read is affected.
  EXPECT_FALSE(platform::CancelSynchronousIo(thread));
  // The thread is over but its handle is still open, so the error says that there was nothing to
  // cancel, not that the handle is bad.
  EXPECT_EQ(platform::GetLastError(), ERROR_NOT_FOUND);
  oxasim::SendReply(card_, {'o', 'k'});
  EXPECT_EQ(Read(gReplyPipe, 2), (oxasim::Bytes{'o', 'k'}));
  EXPECT_TRUE(platform::CloseHandle(thread));
  EXPECT_TRUE(platform::CloseHandle(gReplyPipe));
}

TEST_F(PipesTest, ClosingAHandleEndsTheReadBlockedOnItAndNoOther) {
  // Two handles on the same pipe, each with its own blocked read, show whether a close acts on the
  // handle or on the whole pipe.
  HANDLE closed = Open(card_, "\\PIPE00");
  HANDLE kept = Open(card_, "\\PIPE00");
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_NE(kept, INVALID_HANDLE_VALUE);
  std::atomic<DWORD> closed_error{0};
  std::atomic<bool> kept_read{false};
  std::thread on_closed([&] {
    std::uint8_t buffer[2];
    DWORD read = 0;
    if (!platform::ReadFile(closed, buffer, 2, &read, nullptr)) {
      closed_error = platform::GetLastError();
    }
  });
  std::thread on_kept([&] {
    std::uint8_t buffer[2];
    DWORD read = 0;
    kept_read = platform::ReadFile(kept, buffer, 2, &read, nullptr) && read == 2;
  });
  // Both reads have to be waiting before the close, or the count of 1 checked after it would prove
  // nothing.
  ASSERT_TRUE(oxasim::WaitForBlockedReads(2, 10000));
  EXPECT_TRUE(platform::CloseHandle(closed));
  on_closed.join();
  EXPECT_EQ(closed_error.load(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(oxasim::BlockedReads(), 1); // the other handle's read goes on
  // Sent only after the first reader has gone, so the packet must reach the remaining one whole;
  // an aborted read that still took replies would leave on_kept blocked.
  oxasim::SendReply(card_, {'o', 'k'});
  on_kept.join();
  EXPECT_TRUE(kept_read.load());
  EXPECT_TRUE(platform::CloseHandle(kept));
}

} // namespace
