// Control requests and pipe transfers: what goes to the driver, byte for byte,
// and how every failure is reported.
#include "sim_fixture.h"

#include "transport/discovery.h"
#include "transport/transfer.h"

#include <cstring>
#include <functional>
#include <string>

using oxasim::Op;

namespace {

// Little-endian 32-bit field of a logged request block.
std::uint32_t Field32(const oxasim::Bytes& block, std::size_t offset) {
  // Bytes 72 04 00 00 give 0x72 | 0x04 << 8 = 0x472. at() throws on a block that is too short, so
  // the test fails instead of reading past its end.
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(block.at(offset + i)) << (8 * i);
  }
  return value;
}
// The selector follows two 32-bit fields and a pointer: 4 + 4 + 4 = 12 with 32-bit pointers, 4 + 4
// + 8 = 16 with 64-bit ones.
constexpr std::size_t SelectorOffset = sizeof(void*) == 4 ? 12 : 16;

// One row of the table below: name becomes the test's suffix, pipe is appended to the card's path
// to give the expected target, and run makes the call.
struct PerCallOperation {
  const char* name;
  const char* pipe;
  std::function<ResultCode()> run;
};

// At namespace scope so that the table's lambdas can use them without capturing anything.
std::uint8_t identityByte;
std::uint8_t replyBuffer[16];
std::uint8_t sampleBuffer[64];
const std::uint8_t twoByteFrame[2] = {'4', 0};

// These operations take no handles: each opens and closes its own pipe and channel, which lets the
// same three tests run over them all.
const PerCallOperation PerCallOperations[] = {
    {"ReadCardIdentity", "\\PIPE00", [] { return ReadCardIdentity(&identityByte); }},
    {"SendCommand", "\\PIPE01", [] { return SendCommand(twoByteFrame, 2); }},
    {"ReadReply", "\\PIPE00", [] { return ReadReply(replyBuffer, 2); }},
    {"ReadSamplesOnce", "\\PIPE02", [] { return ReadSamplesOnce(sampleBuffer, 8); }},
};

class PerCallTest : public SimTest, public ::testing::WithParamInterface<PerCallOperation> {
protected:
  void SetUp() override {
    SimTest::SetUp();
    // Something for the reply reads to find.
    oxasim::SendReply(card_, {'A', 0});
  }
};

// Names the tests after the operation instead of its position in the table. The names have to be
// unique and free of punctuation.
std::string OperationName(const ::testing::TestParamInfo<PerCallOperation>& info) {
  return info.param.name;
}

TEST_P(PerCallTest, OpensPipeThenChannelAndClosesThemInReverse) {
  const std::string base = oxasim::CardPath(card_);
  EXPECT_EQ(GetParam().run(), ResultOk);
  EXPECT_EQ(CallsOf(Op::SetupDiGetClassDevsA).size(), 2u) << "two discoveries";
  const auto opens = CallsOf(Op::CreateFileA);
  ASSERT_EQ(opens.size(), 3u) << "probe, pipe, channel";
  // The probe and the channel open the same path, so their order is what tells them apart:
  // opens[0] is the probe, opens[2] the channel.
  EXPECT_EQ(opens[0].target, base);
  EXPECT_EQ(opens[1].target, base + GetParam().pipe);
  EXPECT_EQ(opens[2].target, base);
  const auto closes = CallsOf(Op::CloseHandle);
  ASSERT_EQ(closes.size(), 3u);
  // Handles are compared rather than paths, because the path alone could not show whether the
  // probe or the channel was closed.
  EXPECT_EQ(closes[0].handle, opens[0].handle) << "the probe closes first";
  EXPECT_EQ(closes[1].handle, opens[2].handle) << "then the channel";
  EXPECT_EQ(closes[2].handle, opens[1].handle) << "then the pipe";
}

TEST_P(PerCallTest, NoCardGivesTwoAndTriesNothingElse) {
  oxasim::RemoveCard(card_);
  // Cleared after the removal, so the counts below cover just the operation. It gives up after one
  // discovery, where a successful call makes two.
  oxasim::ClearCallLog();
  EXPECT_EQ(GetParam().run(), ResultPipeNotOpened);
  EXPECT_EQ(CallsOf(Op::SetupDiGetClassDevsA).size(), 1u);
  EXPECT_EQ(CallsOf(Op::CreateFileA).size(), 0u);
}

TEST_P(PerCallTest, AChannelThatDoesNotOpenGivesThreeAndNoTransfer) {
  // The probe opens the interface path first; the second open of it is the channel.
  FailNext(Op::CreateFileA, "channel", 1, 1);
  EXPECT_EQ(GetParam().run(), ResultChannelNotOpened);
  // The operations differ in how they transfer: ReadFile, WriteFile or DeviceIoControl. Checking
  // that none of the three was called covers every row of the table.
  EXPECT_EQ(CallsOf(Op::ReadFile).size(), 0u);
  EXPECT_EQ(CallsOf(Op::WriteFile).size(), 0u);
  EXPECT_EQ(CallsOf(Op::DeviceIoControl).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, PerCallTest, ::testing::ValuesIn(PerCallOperations),
                         OperationName);

using TransferTest = SimTest;

TEST_F(TransferTest, IdentityReadSendsTheRequestBlockAndReturnsTheByte) {
  oxasim::SetIdentity(card_, 26);
  // Preset to a value that is neither the identity nor 0, so a call that left the byte alone would
  // show.
  std::uint8_t identity = 0xEE;
  EXPECT_EQ(ReadCardIdentity(&identity), ResultOk);
  EXPECT_EQ(identity, 26);
  const auto requests = CallsOf(Op::DeviceIoControl);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 0x8000200Cu);
  EXPECT_EQ(requests[0].target, oxasim::CardPath(card_)) << "sent on the channel";
  EXPECT_EQ(requests[0].length, 1u) << "one-byte output";
  // The fields take 4 + 4 + 4 + 4 = 16 bytes with 32-bit pointers. With 64-bit ones they take 20,
  // padded to 24 to keep the pointer's alignment.
  ASSERT_EQ(requests[0].data.size(), sizeof(void*) == 4 ? 16u : 24u);
  EXPECT_EQ(Field32(requests[0].data, 0), 0u);
  EXPECT_EQ(Field32(requests[0].data, 4), 1u);
  EXPECT_EQ(Field32(requests[0].data, SelectorOffset), 0x472u);
  // Buffer names the output byte itself.
  std::uintptr_t buffer = 0;
  // Puts the pointer at offset 8 together from its little-endian bytes, to compare it with the
  // address logged for the call.
  for (std::size_t i = 0; i < sizeof(void*); ++i) {
    buffer |= static_cast<std::uintptr_t>(requests[0].data.at(8 + i)) << (8 * i);
  }
  EXPECT_NE(buffer, 0u);
  EXPECT_EQ(buffer, requests[0].parameter);
}

TEST_F(TransferTest, AFailedIdentityReadGivesFourAndZero) {
  FailControlCode(0x8000200C);
  std::uint8_t identity = 0xEE;
  EXPECT_EQ(ReadCardIdentity(&identity), ResultRequestFailed);
  EXPECT_EQ(identity, 0);
  oxasim::RemoveCard(card_);
  // Preset again because the first failure has already set it to 0; otherwise the second check
  // would pass without a write.
  identity = 0xEE;
  EXPECT_EQ(ReadCardIdentity(&identity), ResultPipeNotOpened);
  EXPECT_EQ(identity, 0);
}

TEST_F(TransferTest, AFailedWriteResetsTheCommandPipe) {
  FailNext(Op::WriteFile, "PIPE01");
  EXPECT_EQ(SendCommand(twoByteFrame, 2), ResultWriteFailed);
  const auto requests = CallsOf(Op::DeviceIoControl);
  // A write makes no control request of its own, so the single one logged is the reset. It goes to
  // the pipe's path and carries no data.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 0x00220008u);
  EXPECT_EQ(requests[0].target, oxasim::CardPath(card_) + "\\PIPE01");
  EXPECT_EQ(requests[0].data.size(), 0u);
}

TEST_F(TransferTest, AFailedReplyReadResetsTheReplyPipeNotTheChannel) {
  FailNext(Op::ReadFile, "PIPE00");
  std::uint8_t reply[2];
  EXPECT_EQ(ReadReply(reply, 2), ResultReadFailed);
  const auto requests = CallsOf(Op::DeviceIoControl);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 0x00220008u);
  // The suffix is what shows that the pipe was reset: the channel's target is the card's path
  // without one.
  EXPECT_EQ(requests[0].target, oxasim::CardPath(card_) + "\\PIPE00");
}

TEST_F(TransferTest, AShortReplyCountsAsSuccessAndLeavesTheRestOfTheBuffer) {
  oxasim::SendReply(card_, {'1', '.', '5'});
  std::uint8_t reply[16];
  // The fill makes untouched bytes visible: three arrive, and bytes 3 to 15 must still be 0xAB.
  // ReadReply returns just a code, so its caller does not learn the length from it.
  std::memset(reply, 0xAB, sizeof reply);
  EXPECT_EQ(ReadReply(reply, 16), ResultOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 3), "1.5");
  for (std::size_t i = 3; i < sizeof reply; ++i) {
    EXPECT_EQ(reply[i], 0xAB);
  }
}

TEST_F(TransferTest, TheWholeFrameIsWritten) {
  const std::uint8_t frame[11] = {'2', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(SendCommand(frame, 11), ResultOk);
  const auto frames = FramesWritten();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], oxasim::Bytes(frame, frame + 11));
}

// Sample reads: the byte count's low 16 bits, in the packet and in the read.
struct ByteCountCase {
  // byteCount is what the caller asks for and sent is what must reach the driver: 65538 - 65536 =
  // 2, and 65536 itself becomes 0.
  std::uint32_t byteCount;
  std::uint16_t sent;
};

class SampleReadTest : public SimTest, public ::testing::WithParamInterface<ByteCountCase> {};

TEST_P(SampleReadTest, RequestsAndReadsTheLow16BitsOfTheCount) {
  const ByteCountCase c = GetParam();
  HANDLE pipe = NoHandle();
  HANDLE channel = NoHandle();
  ASSERT_TRUE(OpenDataStream(&pipe, &channel));
  // Drops the calls made while opening, so that calls[0] is the request, calls[1] the read, and
  // the closes number two.
  oxasim::ClearCallLog();
  // Holds more than the largest possible read of 65535 bytes. The case 0x12345678 asks for far
  // more than this, but 0x5678 = 22136 bytes are read.
  std::vector<std::uint8_t> buffer(65536 + 8, 0);
  EXPECT_EQ(ReadSampleBlock(buffer.data(), c.byteCount, pipe, channel), ResultOk);
  CloseDataStream(&pipe, &channel);
  EXPECT_EQ(pipe, NoHandle());
  EXPECT_EQ(channel, NoHandle());
  const auto closes = CallsOf(Op::CloseHandle);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].target, oxasim::CardPath(card_)) << "the channel closes first";
  EXPECT_EQ(closes[1].target, oxasim::CardPath(card_) + "\\PIPE02");

  const auto calls = oxasim::CallLog();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, Op::DeviceIoControl);
  EXPECT_EQ(calls[0].code, 0x80002010u);
  EXPECT_EQ(calls[0].length, 0u) << "no output buffer";
  EXPECT_EQ(Field32(calls[0].data, 0), 0u);
  // The length of the packet that goes with the request, six bytes as listed below; the identity
  // request has 1 here for its single byte.
  EXPECT_EQ(Field32(calls[0].data, 4), 6u);
  EXPECT_EQ(Field32(calls[0].data, SelectorOffset), 0x471u);
  // The count goes low byte first: 65534 = 0xFFFE is sent as FE FF, and 0x5678 as 78 56.
  const oxasim::Bytes packet = {
      0,   0, 0, static_cast<std::uint8_t>(c.sent & 0xFF), static_cast<std::uint8_t>(c.sent >> 8),
      0x81};
  EXPECT_EQ(calls[0].packet, packet);
  EXPECT_EQ(calls[1].op, Op::ReadFile);
  // A count of 0 is not a special case: for 0 and 65536 the request is still sent and a read of
  // length 0 follows it.
  EXPECT_EQ(calls[1].length, c.sent);
  EXPECT_EQ(calls[1].target, oxasim::CardPath(card_) + "\\PIPE02");
  EXPECT_EQ(calls[1].data.size(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Counts, SampleReadTest,
                         ::testing::Values(ByteCountCase{0, 0}, ByteCountCase{2, 2},
                                           ByteCountCase{65534, 65534}, ByteCountCase{65535, 65535},
                                           ByteCountCase{65536, 0}, ByteCountCase{65538, 2},
                                           ByteCountCase{0x12345678, 0x5678}));

using DataStreamTest = SimTest;

TEST_F(DataStreamTest, AFailedRequestGivesFourWithNoReadAndNoReset) {
  HANDLE pipe = NoHandle();
  HANDLE channel = NoHandle();
  ASSERT_TRUE(OpenDataStream(&pipe, &channel));
  oxasim::ClearCallLog();
  FailControlCode(0x80002010);
  std::uint8_t buffer[8];
  EXPECT_EQ(ReadSampleBlock(buffer, 8, pipe, channel), ResultRequestFailed);
  EXPECT_EQ(CallsOf(Op::ReadFile).size(), 0u);
  // The one call is the failed request itself; a reset of the pipe would be a second.
  EXPECT_EQ(CallsOf(Op::DeviceIoControl).size(), 1u);
  CloseDataStream(&pipe, &channel);
}

TEST_F(DataStreamTest, AFailedBlockReadResetsTheDataPipe) {
  HANDLE pipe = NoHandle();
  HANDLE channel = NoHandle();
  ASSERT_TRUE(OpenDataStream(&pipe, &channel));
  oxasim::ClearCallLog();
  FailNext(Op::ReadFile, "PIPE02");
  std::uint8_t buffer[8];
  EXPECT_EQ(ReadSampleBlock(buffer, 8, pipe, channel), ResultReadFailed);
  const auto requests = CallsOf(Op::DeviceIoControl);
  // The first is the request for the block, which succeeds; the second is the reset after the
  // failed read.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].code, 0x00220008u);
  EXPECT_EQ(requests[1].target, oxasim::CardPath(card_) + "\\PIPE02");
  CloseDataStream(&pipe, &channel);
}

TEST_F(DataStreamTest, AChannelThatDoesNotOpenLeavesThePipeForCloseDataStream) {
  FailNext(Op::CreateFileA, "channel", 1, 1); // the probe opens, the channel does not
  HANDLE pipe = NoHandle();
  HANDLE channel = NoHandle();
  EXPECT_FALSE(OpenDataStream(&pipe, &channel));
  // A false result can still leave the caller owning the pipe, so CloseDataStream has to be called
  // after a failed open too.
  EXPECT_NE(pipe, NoHandle());
  EXPECT_EQ(channel, NoHandle());
  // Just the pipe is open: the probe's handle has already been closed.
  EXPECT_EQ(oxasim::OpenHandles().files, 1);
  oxasim::ClearCallLog();
  CloseDataStream(&pipe, &channel);
  EXPECT_EQ(CallsOf(Op::CloseHandle).size(), 1u) << "the absent channel is passed over";
  EXPECT_EQ(pipe, NoHandle());
}

TEST_F(DataStreamTest, NoCardOpensNothing) {
  oxasim::RemoveCard(card_);
  // They start as nullptr here, not NoHandle(), so the checks below look at what OpenDataStream
  // stored even though it failed.
  HANDLE pipe = nullptr;
  HANDLE channel = nullptr;
  EXPECT_FALSE(OpenDataStream(&pipe, &channel));
  EXPECT_EQ(pipe, NoHandle());
  EXPECT_EQ(channel, NoHandle());
}

} // namespace
