// The bridge's messages and its handling of the shared area, on the host:
// what the parser refuses, and that a call through Serve/TakeRecord leaves
// the caller's memory exactly as the call in-process would.
#include "bridge/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using oxabridge::Call;
using oxabridge::kMessageBytes;

// Builds a request whose unused arguments are zero, which the parser insists on. The sequence
// number has four different bytes, so a lost or swapped byte shows when it is compared.
oxabridge::Request MakeRequest(Call call, std::uint32_t a0 = 0, std::uint32_t a1 = 0,
                               std::uint32_t a2 = 0, std::uint32_t a3 = 0) {
  oxabridge::Request request;
  request.call = call;
  request.sequence = 0x01020304u;
  request.args[0] = a0;
  request.args[1] = a1;
  request.args[2] = a2;
  request.args[3] = a3;
  return request;
}

std::vector<std::uint8_t> Encoded(const oxabridge::Request& request) {
  std::vector<std::uint8_t> bytes(kMessageBytes);
  oxabridge::EncodeRequest(request, bytes.data());
  return bytes;
}

// Takes the ends of the accepted ranges through EncodeRequest and ParseRequest. The counts and the
// first word of SetCard may go up to 65535, while SetCard's other words may use all 32 bits. Hello
// carries the mapping, the size of the area and two events.
TEST(BridgeProtocol, RequestsInRangeSurviveTheRoundTrip) {
  const oxabridge::Request cases[] = {
      MakeRequest(Call::CheckCard),
      MakeRequest(Call::GetData, 0),
      MakeRequest(Call::GetData, 65535),
      MakeRequest(Call::GetDataOnce, 32768),
      MakeRequest(Call::GetCardTypeInfo),
      MakeRequest(Call::GetCardPara),
      MakeRequest(Call::SetCard, 65535, 0xFFFFFFFFu, 7, 0xFFFFFFFFu),
      MakeRequest(Call::StartAD),
      MakeRequest(Call::StopAD),
      MakeRequest(Call::Hello, 0x7FFC, oxabridge::kSharedAreaBytes, 0x80, 0x84),
  };
  for (const oxabridge::Request& sent : cases) {
    const std::vector<std::uint8_t> bytes = Encoded(sent);
    oxabridge::Request got;
    // Stops the test on a refusal, because the fields compared below would then hold nothing from
    // the message.
    ASSERT_TRUE(oxabridge::ParseRequest(bytes.data(), bytes.size(), got))
        << static_cast<int>(sent.call);
    EXPECT_EQ(got.call, sent.call);
    EXPECT_EQ(got.sequence, sent.sequence);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got.args[i], sent.args[i]);
    }
  }
}

// Each case is a message with one thing wrong: its size, one byte changed after encoding, or an
// argument that the encoder passes on and the parser must catch.
TEST(BridgeProtocol, MalformedRequestsAreRefused) {
  struct Case {
    const char* what;
    oxabridge::Request request;
    int byte; // -1: none changed
    std::uint8_t value;
    std::size_t size;
  };
  // Byte 4 holds the call. The valid numbers have a gap, since 9 is refused here while 16 is the
  // Hello in the old reply bytes further down, so one upper limit would not be enough. Arguments
  // that a call does not use must be zero, as must the padding and the last word.
  const Case cases[] = {
      {"too short", MakeRequest(Call::CheckCard), -1, 0, kMessageBytes - 1},
      {"too long", MakeRequest(Call::CheckCard), -1, 0, kMessageBytes + 1},
      {"magic", MakeRequest(Call::CheckCard), 0, 'X', kMessageBytes},
      {"call 0", MakeRequest(Call::CheckCard), 4, 0, kMessageBytes},
      {"call 9", MakeRequest(Call::CheckCard), 4, 9, kMessageBytes},
      {"call 255", MakeRequest(Call::CheckCard), 4, 255, kMessageBytes},
      {"padding after the call", MakeRequest(Call::CheckCard), 6, 1, kMessageBytes},
      {"last word", MakeRequest(Call::StopAD), 31, 1, kMessageBytes},
      {"argument to Check_Card", MakeRequest(Call::CheckCard, 1), -1, 0, kMessageBytes},
      {"count above 65535", MakeRequest(Call::GetData, 65536), -1, 0, kMessageBytes},
      {"second argument of GetDataOnce", MakeRequest(Call::GetDataOnce, 1, 1), -1, 0,
       kMessageBytes},
      {"Set_Card first word above 65535", MakeRequest(Call::SetCard, 65536), -1, 0, kMessageBytes},
      {"Hello without a mapping", MakeRequest(Call::Hello, 0, oxabridge::kSharedAreaBytes, 8, 12),
       -1, 0, kMessageBytes},
      {"Hello without events", MakeRequest(Call::Hello, 4, oxabridge::kSharedAreaBytes), -1, 0,
       kMessageBytes},
      {"Hello with a smaller area", MakeRequest(Call::Hello, 8, 4096, 12, 16), -1, 0,
       kMessageBytes},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = Encoded(c.request);
    // One byte longer than a message, so that the "too long" case hands over a size the buffer
    // really has.
    bytes.resize(kMessageBytes + 1, 0);
    if (c.byte >= 0) {
      bytes[static_cast<std::size_t>(c.byte)] = c.value;
    }
    // Holds a known call beforehand. A parser that stored fields before it had checked the whole
    // message would, in the "magic" case for instance, leave CheckCard here.
    oxabridge::Request got = MakeRequest(Call::StopAD, 9);
    EXPECT_FALSE(oxabridge::ParseRequest(bytes.data(), c.size, got)) << c.what;
    EXPECT_EQ(got.call, Call::StopAD) << c.what << ": output written for a refused message";
  }
  oxabridge::Request got;
  // A null pointer with the right size must be refused before any byte is read.
  EXPECT_FALSE(oxabridge::ParseRequest(nullptr, kMessageBytes, got));
}

TEST(BridgeProtocol, RepliesOutOfRangeAreRefused) {
  struct Case {
    const char* what;
    oxabridge::Reply reply;
    bool valid;
  };
  // Sets only the fields under test; the sequence number and the version keep the defaults of
  // Reply.
  auto reply = [](Call call, std::int32_t result, double value = 0.0, std::uint16_t gains = 0,
                  std::uint16_t rates = 0) {
    oxabridge::Reply r;
    r.call = call;
    r.result = result;
    r.value = value;
    r.gainsWritten = gains;
    r.ratesWritten = rates;
    return r;
  };
  // The valid results depend on the call: Check_Card may return any of the integers tried,
  // negative ones too, while a status of 256 or -1 is refused. The value is accepted for the
  // calibration and for the two sample calls, whose short blocks travel in the reply. The list
  // masks have one bit an element: 0x3FF is ten elements, and 0x7FF sets bit 10, an eleventh.
  const Case cases[] = {
      {"Check_Card 259", reply(Call::CheckCard, 259), true},
      {"Check_Card negative", reply(Call::CheckCard, -1), true},
      {"status 102", reply(Call::GetData, 102), true},
      {"status 256", reply(Call::GetData, 256), false},
      {"StartAD -1", reply(Call::StartAD, -1), false},
      {"calibration value", reply(Call::GetCardPara, 0, 1.0235), true},
      {"value on another call", reply(Call::SetCard, 0, 1.0), false},
      {"samples in a GetData reply", reply(Call::GetData, 0, 1.0), true},
      {"samples in a GetDataOnce reply", reply(Call::GetDataOnce, 0, -2.0), true},
      {"ten list elements", reply(Call::GetCardTypeInfo, 0, 0.0, 0x3FF, 0x3FF), true},
      {"an eleventh gain", reply(Call::GetCardTypeInfo, 0, 0.0, 0x7FF, 0), false},
      {"lists on another call", reply(Call::GetData, 0, 0.0, 1, 0), false},
  };
  for (const Case& c : cases) {
    oxabridge::Message bytes;
    oxabridge::EncodeReply(c.reply, bytes);
    oxabridge::Reply got;
    ASSERT_EQ(oxabridge::ParseReply(bytes, kMessageBytes, got), c.valid) << c.what;
    if (c.valid) {
      EXPECT_EQ(got.result, c.reply.result) << c.what;
      EXPECT_EQ(got.value, c.reply.value) << c.what;
      EXPECT_EQ(got.gainsWritten, c.reply.gainsWritten) << c.what;
    }
  }
}

// The version: each side must be able to tell a peer of another release,
// and a bridge before the version must still read a new client's Hello (so
// that its reply shows what it is).
TEST(BridgeProtocol, VersionsAreCarriedWhereAnOldPeerLooksNot) {
  struct Case {
    const char* what;
    Call call;
    std::uint32_t version;
    bool valid;
  };
  // A Hello reply parses whatever version it names, even 0xFFFFFFFF, since a refusal here would
  // hide from the client which version its peer has. On the other calls a version is out of place
  // and makes the reply invalid.
  const Case cases[] = {
      {"this version in a Hello reply", Call::Hello, oxabridge::kProtocolVersion, true},
      {"a later version in a Hello reply", Call::Hello, 0xFFFFFFFFu, true},
      {"a Hello reply of a bridge before the version", Call::Hello, 0, true},
      {"a version on another call", Call::CheckCard, oxabridge::kProtocolVersion, false},
      {"a version on GetData", Call::GetData, 1, false},
  };
  for (const Case& c : cases) {
    oxabridge::Reply sent;
    sent.call = c.call;
    sent.sequence = 7;
    sent.result = oxabridge::kHelloOtherVersion;
    sent.version = c.version;
    oxabridge::Message bytes;
    oxabridge::EncodeReply(sent, bytes);
    oxabridge::Reply got;
    ASSERT_EQ(oxabridge::ParseReply(bytes, kMessageBytes, got), c.valid) << c.what;
    if (c.valid) {
      EXPECT_EQ(got.version, c.version) << c.what;
      EXPECT_EQ(got.result, sent.result) << c.what;
    }
  }
  // The bytes of a served Hello as a bridge before the version wrote them.
  std::uint8_t old[kMessageBytes] = {'O', 'X', 'B', 'A', 16, 0, 0, 0, 1};
  // The array's remaining bytes are zero, the version among them. AnnouncedVersion turns that zero
  // into kUnversionedProtocol and passes other numbers, such as 5, through as they are.
  oxabridge::Reply got;
  ASSERT_TRUE(oxabridge::ParseReply(old, kMessageBytes, got));
  EXPECT_EQ(got.result, oxabridge::kHelloServed);
  EXPECT_EQ(oxabridge::AnnouncedVersion(got.version), oxabridge::kUnversionedProtocol);
  // Were the two equal, a bridge without a version would pass for one of this version.
  EXPECT_NE(oxabridge::kUnversionedProtocol, oxabridge::kProtocolVersion);
  EXPECT_EQ(oxabridge::AnnouncedVersion(5), 5u);

  // The client's Hello stays as bridges before the version parse it.
  std::vector<std::uint8_t> hello =
      Encoded(MakeRequest(Call::Hello, 0x7FFC, oxabridge::kSharedAreaBytes, 0x80, 0x84));
  // These four bytes are the last word, which the parser refuses when it is not zero (see "last
  // word" above). A version put here would make such a bridge reject the Hello, so the client's
  // version goes into the setup mapping.
  EXPECT_EQ(hello[28] | hello[29] | hello[30] | hello[31], 0);

  // The setup mapping: the version after the name's room; a client before
  // the version left zeros there.
  std::vector<std::uint8_t> setup(oxabridge::kPipeNameBytes, 0);
  EXPECT_EQ(oxabridge::AnnouncedVersion(oxabridge::SetupVersion(setup.data())),
            oxabridge::kUnversionedProtocol);
  oxabridge::PutSetupVersion(setup.data(), 0x01020304u);
  EXPECT_EQ(oxabridge::SetupVersion(setup.data()), 0x01020304u);
  // The version is stored low byte first, so 0x01020304 begins with 0x04.
  EXPECT_EQ(setup[oxabridge::kSetupVersionOffset], 0x04);
  for (std::size_t i = 0; i < oxabridge::kSetupVersionOffset; ++i) {
    ASSERT_EQ(setup[i], 0) << "byte " << i << " belongs to the name";
  }
}

// ---- Serve and TakeRecord over a library that writes what a test says --------

struct FakeCard {
  // When false, FakeDescribe writes ChannelCount = -1 and nothing else.
  bool descriptor = false;
  // Elements written to GainList, and the GainCount reported; the lists hold ten, so it must not
  // go above 10.
  int gains = 5;
  bool anyCount = false; // every count reads (as 0); else more than 32767 give 7
};
// Shared by the fake functions and changed by the tests. A test that sets anyCount puts it back at
// its end, because others count on status 7 for more than 32767 samples.
FakeCard g_fake;
// The count as the library received it, after its way through a 32-bit argument.
unsigned short g_lastCount = 0;

void OXAUSB_CDECL FakeRead(unsigned short int* samples, unsigned short int count,
                           unsigned char* status) {
  g_lastCount = count;
  // Every index below 65536 gives a different sample, so a shifted, repeated or missing one is
  // noticed. Sample 0 is 0x5555, which also differs from a zeroed area. The samples are written
  // even when the status below is 7.
  for (unsigned int i = 0; i < count; ++i) {
    samples[i] = static_cast<unsigned short>(i ^ 0x5555u);
  }
  *status = count > 32767 && !g_fake.anyCount ? 7 : 0;
}
void OXAUSB_CDECL FakeDescribe(CardStruct* card) {
  if (!g_fake.descriptor) {
    card->ChannelCount = -1;
    return;
  }
  // RateCount and ReservedArea are left alone, and a test below checks that the caller's bytes
  // survive there.
  card->ChannelCount = 16;
  card->GainCount = g_fake.gains;
  card->MaxSampleRate = 102400.0;
  card->ParamI = 0;
  for (int i = 0; i < g_fake.gains; ++i) {
    card->GainList[i] = i + 1.0;
  }
  for (int i = 0; i < 10; ++i) {
    card->RateList[i] = 1000.0 * (10 - i);
  }
}
int OXAUSB_CDECL FakeCheck() {
  // Does not fit in a byte, so a result narrowed to the width of a status would come back as 0.
  return 256;
}
void OXAUSB_CDECL FakePara(double* value) {
  *value = 1.0235;
}
char OXAUSB_CDECL FakeSet(unsigned short int, unsigned int channel, unsigned int, unsigned int) {
  // Depends on the channel alone: 31 gives 0 and 32 gives 7, which shows that the second argument
  // arrived in its place.
  return channel > 31 ? 7 : 0;
}
char OXAUSB_CDECL FakeStart() {
  return 6;
}

// Filled by position. The two reads share one function and so do start and stop, so these tests
// cannot tell the members of such a pair apart.
const oxabridge::Library kFake = {FakeCheck, FakeRead, FakeRead,  FakeDescribe,
                                  FakePara,  FakeSet,  FakeStart, FakeStart};

struct Area {
  // Words of 64 bits align the area for the doubles and the mailbox words inside it. They start at
  // zero, which several tests use to see that a place was not written.
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(oxabridge::kSharedAreaBytes / 8);
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }
};

TEST(BridgeServe, ResultsCarryEveryFunctionsAnswer) {
  Area area;
  struct Case {
    oxabridge::Request request;
    std::int32_t result;
  };
  // The expected results follow from the fakes: channel 32 is above 31, and 65535 samples are
  // above 32767 while anyCount is false, so both give 7.
  const Case cases[] = {
      {MakeRequest(Call::CheckCard), 256},
      {MakeRequest(Call::SetCard, 799, 32, 1, 1), 7},
      {MakeRequest(Call::SetCard, 799, 31, 1, 1), 0},
      {MakeRequest(Call::StartAD), 6},
      {MakeRequest(Call::GetData, 65535), 7},
      {MakeRequest(Call::GetDataOnce, 3), 0},
  };
  for (const Case& c : cases) {
    const oxabridge::Reply reply = oxabridge::Serve(c.request, area.bytes(), kFake);
    EXPECT_EQ(reply.call, c.request.call);
    EXPECT_EQ(reply.sequence, c.request.sequence);
    EXPECT_EQ(reply.result, c.result) << static_cast<int>(c.request.call);
  }
  // Holds because GetDataOnce with 3 is the last read in the table; a read added after it would
  // change this number.
  EXPECT_EQ(g_lastCount, 3);
  EXPECT_EQ(oxabridge::Serve(MakeRequest(Call::GetCardPara), area.bytes(), kFake).value, 1.0235);
}

TEST(BridgeServe, SamplesOfTheLargestCountStayInsideTheArea) {
  Area area;
  // Without this the status would be 7 for 65535 samples, and a failed block is not copied into
  // the area.
  g_fake.anyCount = true;
  oxabridge::Serve(MakeRequest(Call::GetData, 65535), area.bytes(), kFake);
  g_fake.anyCount = false;
  const auto* samples = reinterpret_cast<const unsigned short*>(area.bytes());
  std::size_t wrong = 0; // every sample, through the staging and the copy's tail
  for (unsigned int i = 0; i < 65535; ++i) {
    wrong += samples[i] != static_cast<unsigned short>(i ^ 0x5555u);
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(samples[65534], static_cast<unsigned short>(65534u ^ 0x5555u));
  EXPECT_EQ(area.bytes()[oxabridge::kRecordOffset], 0) << "samples reached the record";
  // The word counts bytes, not samples: 65535 * 2 = 131070.
  EXPECT_EQ(oxabridge::MailboxWord(area.bytes(), oxabridge::kBlockBytesOffset).load(), 131070u);
}

// A wait that must not be needed: the whole block is in the area already.
bool NoWait(std::size_t) {
  // The false that follows makes TakeSamples give up, so a wait that should not happen ends in a
  // failure instead of a hang.
  ADD_FAILURE() << "waited for a block that was all there";
  return false;
}

TEST(BridgeServe, BlocksOfEveryLengthReachTheCallerExactly) {
  // Short blocks ride in the reply and leave the shared area alone; longer
  // ones come through it. No sample past the count is written.
  constexpr unsigned short kCounts[] = {0, 1, 3, 4, 5, 64, 4096, 4097, 32767, 65535};
  g_fake.anyCount = true;
  for (unsigned short count : kCounts) {
    Area area;
    const oxabridge::Reply reply =
        oxabridge::Serve(MakeRequest(Call::GetData, count), area.bytes(), kFake);
    // Two elements more than the block, filled with a marker, so that a write past the end lands
    // in memory the test owns and can be seen.
    std::vector<unsigned short> caller(count + 2u, 0xEEEE);
    EXPECT_TRUE(oxabridge::TakeSamples(area.bytes(), reply, caller.data(), count, NoWait));
    std::size_t wrong = 0;
    for (unsigned int i = 0; i < count; ++i) {
      wrong += caller[i] != static_cast<unsigned short>(i ^ 0x5555u);
    }
    EXPECT_EQ(wrong, 0u) << count << " samples";
    EXPECT_EQ(caller[count], 0xEEEE) << count << " samples: wrote past the block";
    if (count <= oxabridge::kInlineSamples) {
      // The first sample is 0x5555, so a copy through the area would have left 0x55 in this byte,
      // which starts at zero.
      EXPECT_EQ(area.bytes()[0], 0) << count << " samples went through the area";
    }
    // With a short block the reply holds raw samples, and the parser must accept them whatever
    // bits they form.
    oxabridge::Message bytes;
    oxabridge::EncodeReply(reply, bytes);
    oxabridge::Reply parsed;
    EXPECT_TRUE(oxabridge::ParseReply(bytes, kMessageBytes, parsed)) << count << " samples";
  }
  g_fake.anyCount = false;
}

TEST(BridgeServe, FailedBlocksAreNotCopiedAndTheirCountIsZero) {
  Area area;
  std::memset(area.bytes(), 0x11, 64);
  // A count left from the call before must not stand for this call's block.
  oxabridge::MailboxWord(area.bytes(), oxabridge::kBlockBytesOffset).store(999);
  const oxabridge::Request request = MakeRequest(Call::GetData, 40000); // status 7
  // The fake fills all 40000 samples and then reports 7. Byte 0 would be 0x55 had they reached the
  // area, so the 0x11 below shows that Serve looks at the status before it copies.
  const oxabridge::Reply reply = oxabridge::Serve(request, area.bytes(), kFake);
  EXPECT_EQ(reply.result, 7);
  EXPECT_FALSE(oxabridge::CarriesBlock(reply.result));
  EXPECT_EQ(oxabridge::BlockBytes(request, reply), 0u);
  EXPECT_EQ(oxabridge::MailboxWord(area.bytes(), oxabridge::kBlockBytesOffset).load(), 0u);
  EXPECT_EQ(area.bytes()[0], 0x11) << "a failed block was copied into the area";
}

TEST(BridgeMailbox, TheReplyLineCarriesTheReplyAndItsWordsAndNothingElse) {
  // The reply line as the client reads it; every byte outside the message
  // and the two words stays as it was, the sequence number too (its store
  // publishes the rest).
  Area area;
  // A fill other than zero, so that a stray zero is noticed as well as a stray value.
  std::memset(area.bytes(), 0xA5, oxabridge::kSharedAreaBytes);
  oxabridge::Reply reply;
  reply.call = Call::GetData;
  reply.sequence = 77;
  reply.result = 102;
  reply.value = 3.5;
  oxabridge::PutReplyLine(area.bytes(), reply, 8192, 123456);

  oxabridge::Reply read;
  ASSERT_TRUE(oxabridge::ParseReply(area.bytes() + oxabridge::kReplyMessageOffset,
                                    oxabridge::kMessageBytes, read));
  EXPECT_EQ(read.sequence, 77u);
  EXPECT_EQ(read.result, 102);
  EXPECT_EQ(read.value, 3.5);
  EXPECT_EQ(oxabridge::MailboxWord(area.bytes(), oxabridge::kBlockBytesOffset).load(), 8192u);
  EXPECT_EQ(oxabridge::MailboxWord(area.bytes(), oxabridge::kCallMicrosecondsOffset).load(),
            123456u);
  // Tells whether an offset belongs to what PutReplyLine may write: the message or one of the two
  // 4-byte words. The ranges exclude their end.
  auto written = [](std::size_t at) {
    const auto in = [at](std::size_t from, std::size_t bytes) {
      return at >= from && at < from + bytes;
    };
    return in(oxabridge::kReplyMessageOffset, oxabridge::kMessageBytes) ||
           in(oxabridge::kBlockBytesOffset, 4) || in(oxabridge::kCallMicrosecondsOffset, 4);
  };
  // Counts the changed bytes instead of checking each in turn, so a failure gives one message and
  // not thousands.
  std::size_t touched = 0;
  for (std::size_t at = 0; at < oxabridge::kSharedAreaBytes; ++at) {
    touched += !written(at) && area.bytes()[at] != 0xA5;
  }
  EXPECT_EQ(touched, 0u) << "bytes outside the reply and its two words changed";
}

TEST(BridgeServe, TheCallerTakesEachPartAsItArrives) {
  // The bridge's side, part by part, from the caller's waits: each wait
  // finds exactly the bytes copied so far.
  g_fake.anyCount = true;
  for (unsigned short count :
       {static_cast<unsigned short>(5), static_cast<unsigned short>(4096),
        static_cast<unsigned short>(4097), static_cast<unsigned short>(32767)}) {
    Area area;
    const oxabridge::Request request = MakeRequest(Call::GetData, count);
    // MakeCall runs the library but leaves the block to be copied, so nothing is there for the
    // caller until nextPart puts it there. Serve would have copied it all at once.
    const oxabridge::Reply reply = oxabridge::MakeCall(request, area.bytes(), kFake);
    const std::size_t total = oxabridge::BlockBytes(request, reply);
    ASSERT_EQ(total, 2u * count);
    std::size_t done = 0;
    int waits = 0;
    // Plays the bridge inside the caller's wait. TakeSamples passes the bytes it has taken so far,
    // which must equal all that was published: it may not wait while bytes are left to take, nor
    // count bytes that have not come.
    auto nextPart = [&](std::size_t copied) {
      EXPECT_EQ(copied, done) << count << " samples";
      ++waits;
      done = oxabridge::PutBlockPart(area.bytes(), done, total);
      return true;
    };
    std::vector<unsigned short> caller(count + 1u, 0xEEEE);
    EXPECT_TRUE(oxabridge::TakeSamples(area.bytes(), reply, caller.data(), count, nextPart));
    // One wait for each part, the division rounded up so that a short last part counts too. Even
    // the 5 samples need one, as they are too many to ride in the reply.
    EXPECT_EQ(waits, static_cast<int>((total + oxabridge::kBlockPartBytes - 1) /
                                      oxabridge::kBlockPartBytes));
    std::size_t wrong = 0;
    for (unsigned int i = 0; i < count; ++i) {
      wrong += caller[i] != static_cast<unsigned short>(i ^ 0x5555u);
    }
    EXPECT_EQ(wrong, 0u) << count << " samples";
    EXPECT_EQ(caller[count], 0xEEEE) << count << " samples: wrote past the block";
  }
  g_fake.anyCount = false;
}

TEST(BridgeServe, TheCallerGivesUpOnACountOutOfRangeOrWhenItsWaitDoes) {
  Area area;
  const oxabridge::Request request = MakeRequest(Call::GetData, 100);
  const oxabridge::Reply reply = oxabridge::MakeCall(request, area.bytes(), kFake);
  std::vector<unsigned short> caller(101, 0xEEEE);
  auto giveUp = [](std::size_t) { return false; };
  // Nothing has been published yet, so TakeSamples has to wait, and a wait that returns false must
  // make it return false as well.
  EXPECT_FALSE(oxabridge::TakeSamples(area.bytes(), reply, caller.data(), 100, giveUp));
  // A bridge claiming more than the block (or the area) holds.
  oxabridge::MailboxWord(area.bytes(), oxabridge::kBlockBytesOffset).store(202);
  // 100 samples are 200 bytes and the area now claims 202, one sample too many. NoWait also shows
  // that the claim is refused without waiting for more.
  EXPECT_FALSE(oxabridge::TakeSamples(area.bytes(), reply, caller.data(), 100, NoWait));
  EXPECT_EQ(caller[100], 0xEEEE);
}

TEST(BridgeServe, APartPublishedOnOneThreadIsWholeOnTheOther) {
  // The two sides on two threads, as in the two processes: every part the
  // caller sees counted is complete (ThreadSanitizer checks the ordering),
  // a block of one part too, whose count the reply alone publishes.
  g_fake.anyCount = true;
  constexpr unsigned short kCounts[] = {32767, 9000, 4096, 5};
  for (int round = 0; round < 20; ++round) {
    Area area;
    const unsigned short count = kCounts[round % 4];
    oxabridge::Reply reply;
    // Guards reply, a plain object written by the other thread: it may be read here only once this
    // flag is seen true.
    std::atomic<bool> replied{false};
    std::thread bridge([&] { // the call and its block on the bridge's thread, as there
      const oxabridge::Request request = MakeRequest(Call::GetData, count);
      reply = oxabridge::MakeCall(request, area.bytes(), kFake);
      const std::size_t total = oxabridge::BlockBytes(request, reply);
      // The first part is copied without announcing it, and PutReplyLine then publishes its size
      // together with the reply. PutBlockPart copies and announces each later part itself. A block
      // of 5 samples is complete after the first step, so the loop below never runs for it.
      std::size_t done = oxabridge::CopyBlockPart(area.bytes(), 0, total);
      oxabridge::PutReplyLine(area.bytes(), reply, static_cast<std::uint32_t>(done), 0);
      replied.store(true);
      while (done < total) {
        done = oxabridge::PutBlockPart(area.bytes(), done, total);
      }
    });
    while (!replied.load()) {
      std::this_thread::yield();
    }
    std::vector<unsigned short> caller(count);
    // Never gives up, so TakeSamples returns only when the whole block has come or a count is out
    // of range.
    auto spin = [](std::size_t) {
      std::this_thread::yield();
      return true;
    };
    EXPECT_TRUE(oxabridge::TakeSamples(area.bytes(), reply, caller.data(), count, spin));
    // The thread uses area and reply by reference, so it must end before the round does, and
    // before anyCount is put back.
    bridge.join();
    std::size_t wrong = 0;
    for (unsigned int i = 0; i < count; ++i) {
      wrong += caller[i] != static_cast<unsigned short>(i ^ 0x5555u);
    }
    EXPECT_EQ(wrong, 0u) << "round " << round;
  }
  g_fake.anyCount = false;
}

TEST(BridgeWait, OnlyABlockSlowerThanAnyUnpacedSourceCountsAsWaitingForTheCard) {
  struct Case {
    unsigned short count;
    std::uint32_t microseconds;
    bool cardBound;
  };
  // A block counts as waiting for the card only when it took more than 100 us and also more than
  // 250 ns a sample. For 4 samples the second limit is 1 us, so the floor decides: 100 is false
  // and 101 true. For 32767 samples it is 8191.75 us, which puts 8191 below and 8192 above.
  const Case cases[] = {
      {1, 2, false},          // an unpaced or ready block
      {4, 100, false},        // at the floor
      {4, 101, true},         // 4 samples at 10 kHz and beyond
      {204, 700, true},       // 1 ms at 204.8 kHz, the client's wake-up eaten into it
      {204, 30, false},       // a block that was there already
      {20480, 90000, true},   // 100 ms at 204.8 kHz
      {32767, 620, false},    // the sine's generation, unpaced
      {32767, 8191, false},   // 250 ns a sample: still an unpaced source
      {32767, 8192, true},    // slower than that
      {32767, 4000000, true}, // preempted for seconds: slow either way
      {0, 101, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oxabridge::CardBound(c.count, c.microseconds), c.cardBound)
        << c.count << " samples in " << c.microseconds << " us";
  }
}

TEST(BridgeCopy, EveryLengthAndAlignmentCopiesExactlyItsBytes) {
  // Lengths around the 64-byte steps and the largest block; both ends moved
  // off alignment. The byte after the copy must stay.
  constexpr std::size_t kLengths[] = {0, 1, 2, 63, 64, 65, 127, 130, 4097, 131070};
  constexpr std::size_t kShifts[] = {0, 1, 3, 8};
  // The 16 spare bytes leave room for the largest source offset, 8, after the longest block.
  std::vector<std::uint8_t> from(131070 + 16);
  for (std::size_t i = 0; i < from.size(); ++i) {
    // The multiplier is odd, so 256 bytes in a row all differ and a copy that is off by a few
    // bytes does not match.
    from[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  for (std::size_t length : kLengths) {
    for (std::size_t shift : kShifts) {
      std::vector<std::uint8_t> to(length + 16, 0xEE);
      // The source moves the opposite way to the destination: a shift of 1 reads from offset 7 and
      // a shift of 3 from offset 5, so the two ends are then aligned differently. Shifts of 0 and
      // 8 both read from offset 8.
      oxabridge::CopyToCaller(to.data() + shift, from.data() + (8 - shift % 8), length);
      EXPECT_EQ(std::memcmp(to.data() + shift, from.data() + (8 - shift % 8), length), 0)
          << length << " bytes, shifted by " << shift;
      EXPECT_EQ(to[shift + length], 0xEE) << length << " bytes: wrote past the end";
      // With a shift of 0 the copy starts at the first byte of the buffer, so there is none before
      // it to check.
      if (shift > 0) {
        EXPECT_EQ(to[shift - 1], 0xEE) << length << " bytes: wrote before the start";
      }
    }
  }
}

// The caller's record after a Get_CARDTYPEINFO through the bridge.
struct CallerRecord {
  CardStruct card;
  double gains[10];
  double rates[10];
  CallerRecord() {
    std::memset(&card, 0xA5, sizeof(card));
    for (double& g : gains) {
      // A value FakeDescribe never writes: its gains run from 1 upwards and its rates from 1000 to
      // 10000.
      g = -7.0;
    }
    for (double& r : rates) {
      r = -7.0;
    }
    // Set after the memset, which would overwrite them. They point into this same object, so a
    // copy of it would still refer to the original's lists.
    card.GainList = gains;
    card.RateList = rates;
  }
};

// Follows one call from end to end: PutRecord places the caller's record in the area, Serve lets
// the library fill it there, and TakeRecord brings back what the reply marks as written. The area
// is new for each call, so nothing is left from an earlier one.
void DescribeThroughBridge(CardStruct& card) {
  Area area;
  oxabridge::PutRecord(card, area.bytes());
  const oxabridge::Reply reply =
      oxabridge::Serve(MakeRequest(Call::GetCardTypeInfo), area.bytes(), kFake);
  oxabridge::TakeRecord(area.bytes(), reply, card);
}

TEST(BridgeServe, NoDescriptorWritesChannelCountAlone) {
  g_fake = FakeCard{false, 5};
  CallerRecord caller;
  caller.card.GainList = nullptr; // never followed without a descriptor
  caller.card.RateList = nullptr;
  DescribeThroughBridge(caller.card);
  EXPECT_EQ(caller.card.ChannelCount, -1);
  const auto* raw = reinterpret_cast<const unsigned char*>(&caller.card);
  // Starts at 4, just after ChannelCount, the one field this call may change.
  for (std::size_t i = 4; i < oxabridge::kRecordBytes; ++i) {
    ASSERT_EQ(raw[i], 0xA5) << "byte " << i;
  }
  EXPECT_EQ(caller.card.GainList, nullptr);
}

TEST(BridgeServe, DescriptorWritesItsFieldsAndListElementsOnly) {
  g_fake = FakeCard{true, 5};
  CallerRecord caller;
  DescribeThroughBridge(caller.card);
  EXPECT_EQ(caller.card.ChannelCount, 16);
  EXPECT_EQ(caller.card.GainCount, 5);
  EXPECT_EQ(caller.card.MaxSampleRate, 102400.0);
  EXPECT_EQ(caller.card.ParamI, 0);
  // Fields the library did not write keep the caller's bytes.
  std::int32_t untouched = 0;
  // Copied out as raw bytes because the field still holds the fill pattern and not a count.
  std::memcpy(&untouched, &caller.card.RateCount, sizeof(untouched));
  EXPECT_EQ(static_cast<std::uint32_t>(untouched), 0xA5A5A5A5u);
  for (unsigned char b : caller.card.ReservedArea) {
    ASSERT_EQ(b, 0xA5);
  }
  // The library worked on lists in the area, but the caller must get its own pointers back and not
  // addresses from there.
  EXPECT_EQ(caller.card.GainList, caller.gains);
  EXPECT_EQ(caller.card.RateList, caller.rates);
  for (int i = 0; i < 10; ++i) {
    // With five gains, elements 0 to 4 become 1.0 to 5.0 and the other five keep -7.0.
    EXPECT_EQ(caller.gains[i], i < 5 ? i + 1.0 : -7.0) << i;
    // All ten rates arrive although RateCount was never set, so the copy has to go by the elements
    // written and not by that field.
    EXPECT_EQ(caller.rates[i], 1000.0 * (10 - i)) << i;
  }
}

} // namespace
