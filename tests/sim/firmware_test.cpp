// The firmware's answers and status bytes.
#include "sim_test_util.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace {

class FirmwareTest : public SimUnitTest {
protected:
  int Attach(oxasim::CardConfig config = {}) {
    config.paced = false;
    return oxasim::AttachCard(config);
  }
  // Every packet queued on PIPE00 now, in order.
  static std::vector<oxasim::Bytes> Drain(int card) {
    std::vector<oxasim::Bytes> packets;
    HANDLE pipe = Open(card, "\\PIPE00");
    while (oxasim::GetCardState(card).pendingReplies > 0) {
      packets.push_back(Read(pipe, 64));
    }
    EXPECT_TRUE(platform::CloseHandle(pipe));
    return packets;
  }
  static oxasim::Bytes SetupFrame(std::uint16_t gainCode) {
    return {'2',
            0x03,
            0x1F,
            static_cast<std::uint8_t>(gainCode >> 8),
            static_cast<std::uint8_t>(gainCode & 0xFF),
            0,
            1,
            0,
            0,
            0,
            0};
  }
};

TEST_F(FirmwareTest, CommandsAreAnsweredWithOnePacketEach) {
  oxasim::CardConfig config;
  config.model = 7;
  const int card = Attach(config);
  SendFrame(card, SetupFrame(5));
  SendFrame(card, {'C', 0});
  SendFrame(card, {'M', 0});
  SendFrame(card, {'3', 0}); // no answer; clears what was not collected
  SendFrame(card, {'C', 0});
  SendFrame(card, {'M', 0});
  SendFrame(card, {'4', 0});
  const std::vector<oxasim::Bytes> packets = Drain(card);
  const std::vector<oxasim::Bytes> expected = {{'1', '.', '0', '2', '3', '5'}, {'0', '7'}};
  EXPECT_EQ(packets, expected);

  SendFrame(card, SetupFrame(5));
  const oxasim::Bytes ack = Drain(card).at(0);
  ASSERT_EQ(ack.size(), 2u);
  EXPECT_TRUE(ack[0] < 'H' || ack[0] > 'L') << "an acknowledgement is no status byte";
  EXPECT_EQ(oxasim::GetCardState(card).settings.gainCode, 5);

  oxasim::SetModelReply(card, {' ', '9'});
  oxasim::SetCalibrationReply(card, {'x'});
  SendFrame(card, {'M', 0});
  SendFrame(card, {'C', 0});
  EXPECT_EQ(Drain(card), (std::vector<oxasim::Bytes>{{' ', '9'}, {'x'}}));
}

TEST_F(FirmwareTest, GainComplaintsAtStartFollowTheModelsAmplifier) {
  struct Case {
    int model;
    std::uint16_t code;
    std::optional<std::uint8_t> status;
  };
  const Case cases[] = {
      {27, 0, std::nullopt}, {27, 11, std::nullopt}, {27, 4, 'I'},          {27, 12, 'I'},
      {27, 0x100, 'I'},      {7, 5, std::nullopt},   {7, 6, 'H'},           {25, 11, 'H'},
      {7, 8, 'I'},           {12, 9, 'H'},           {17, 9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " code " << c.code);
    oxasim::Reset();
    oxasim::CardConfig config;
    config.model = c.model;
    const int card = Attach(config);
    SendFrame(card, SetupFrame(c.code));
    HANDLE data = Open(card, "\\PIPE02"); // a continuous run: its statuses stay
    SendFrame(card, {'3', 0});
    std::vector<oxasim::Bytes> expected;
    if (c.status) {
      expected.push_back({*c.status, 0});
    }
    EXPECT_EQ(Drain(card), expected);
    SendFrame(card, {'4', 0});
    EXPECT_TRUE(platform::CloseHandle(data));
  }
}

TEST_F(FirmwareTest, StopSendsJOnlyWhileTheSamplePipeIsHeldOpen) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "continuous" : "single-shot");
    oxasim::Reset();
    const int card = Attach();
    SendFrame(card, SetupFrame(4)); // "I" at start
    Drain(card);
    HANDLE data = Open(card, "\\PIPE02");
    SendFrame(card, {'3', 0});
    oxasim::SendStatus(card, 'L');
    if (!held) {
      EXPECT_TRUE(platform::CloseHandle(data));
    }
    SendFrame(card, {'4', 0});
    SendFrame(card, {'4', 0}); // no run to stop: nothing more
    const std::vector<oxasim::Bytes> expected =
        held ? std::vector<oxasim::Bytes>{{'I', 0}, {'L', 0}, {'J', 0}}
             : std::vector<oxasim::Bytes>{};
    EXPECT_EQ(Drain(card), expected);
    if (held) {
      EXPECT_TRUE(platform::CloseHandle(data));
    }
  }
}

TEST_F(FirmwareTest, ScheduledStatusGoesOutAfterThatManyServedRequests) {
  const int card = Attach();
  SendFrame(card, {'3', 0});
  HANDLE data = Open(card, "\\PIPE02");
  HANDLE channel = Open(card);
  oxasim::ScheduleStatus(card, 'L', 2);
  ASSERT_TRUE(RequestSamples(channel, 8));
  Read(data, 8);
  EXPECT_EQ(oxasim::GetCardState(card).pendingReplies, 0u);
  ASSERT_TRUE(RequestSamples(channel, 8));
  Read(data, 8);
  EXPECT_EQ(Drain(card), (std::vector<oxasim::Bytes>{{'L', 0}}));
  SendFrame(card, {'4', 0});
  Drain(card);
  EXPECT_TRUE(platform::CloseHandle(channel));
  EXPECT_TRUE(platform::CloseHandle(data));
}

TEST_F(FirmwareTest, PacedFifoOverflowSendsOneLAndDropsTheOldest) {
  oxasim::CardConfig config;
  config.paced = true;
  config.fifoSamples = 256;
  const int card = oxasim::AttachCard(config);
  SendFrame(card, {'2', 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}); // divisor 1: 8192000 samples/s
  HANDLE data = Open(card, "\\PIPE02");
  HANDLE replies = Open(card, "\\PIPE00");
  Read(replies, 2); // the acknowledgement
  SendFrame(card, {'3', 0});
  // The read waits until the FIFO overflows; then "L" comes, once.
  EXPECT_EQ(Read(replies, 2), (oxasim::Bytes{'L', 0}));
  const oxasim::CardState state = oxasim::GetCardState(card);
  EXPECT_GT(state.samplesDropped, 0u);
  EXPECT_EQ(state.pendingReplies, 0u);
  SendFrame(card, {'4', 0});
  EXPECT_EQ(Read(replies, 2), (oxasim::Bytes{'J', 0}));
  EXPECT_TRUE(platform::CloseHandle(replies));
  EXPECT_TRUE(platform::CloseHandle(data));
}

TEST_F(FirmwareTest, RunTimeOutSendsKWithoutARequest) {
  oxasim::CardConfig config;
  config.runTimeoutMs = 1;
  const int card = Attach(config);
  HANDLE replies = Open(card, "\\PIPE00");
  SendFrame(card, {'3', 0});
  EXPECT_EQ(Read(replies, 2), (oxasim::Bytes{'K', 0}));
  SendFrame(card, {'4', 0});
  EXPECT_TRUE(platform::CloseHandle(replies));
}

TEST_F(FirmwareTest, SineStaysAroundMidScaleAndScalesWithGain) {
  oxasim::CardSettings settings;
  std::uint16_t low = 0xFFFF, high = 0;
  for (std::uint64_t k = 0; k < 10240; ++k) { // one second: a whole period of channel 0
    const std::uint16_t v = oxasim::ExpectedSample(oxasim::Waveform::Sine, settings, k);
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_NEAR(low, 32768 - 3277, 8); // about +-1 V at gain 1
  EXPECT_NEAR(high, 32768 + 3277, 8);
  // x1000 on the ten-gain amplifier: clipped at full scale; on the five-gain
  // one code 5 is x16.
  settings.gainCode = 11;
  EXPECT_EQ(oxasim::ExpectedSample(oxasim::Waveform::Sine, settings, 100), 65535);
  settings.gainCode = 5;
  settings.model = 7;
  const double atGain1 =
      oxasim::ExpectedSample(oxasim::Waveform::Sine, oxasim::CardSettings{}, 10) - 32768.0;
  const double atGain16 = oxasim::ExpectedSample(oxasim::Waveform::Sine, settings, 10) - 32768.0;
  EXPECT_NEAR(atGain16, 16 * atGain1, 16 * 8);
  // Code 6 (x50) is not on the five-gain amplifier: the signal stays at x1.
  settings.gainCode = 6;
  const double atMissingGain =
      oxasim::ExpectedSample(oxasim::Waveform::Sine, settings, 10) - 32768.0;
  EXPECT_NEAR(atMissingGain, atGain1, 8);
}

} // namespace

namespace {

// A block is generated incrementally (carried scan position, a sine phasor per
// place of the scan, a copied counter period), ExpectedSample computes each
// sample afresh: they must agree exactly, across reads of any size and odd
// byte boundaries, for every kind of scan.
TEST_F(FirmwareTest, BlocksEqualTheSamplesComputedOneByOne) {
  struct Case {
    oxasim::Waveform waveform;
    int model;
    std::uint16_t firstWord, gainCode, scanned, channel;
  };
  const Case cases[] = {
      {oxasim::Waveform::Counter, 27, 799, 0, 1, 0},  // one channel: the copied period
      {oxasim::Waveform::Counter, 27, 799, 0, 1, 37}, // a first channel past the model's
      {oxasim::Waveform::Counter, 27, 799, 0, 5, 14}, // a scan that wraps
      {oxasim::Waveform::Counter, 9, 39, 0, 40, 3},   // longer than the channels
      {oxasim::Waveform::Sine, 27, 799, 0, 1, 0},     // one phasor
      {oxasim::Waveform::Sine, 27, 39, 11, 16, 0},    // every channel, gain 1000
      {oxasim::Waveform::Sine, 9, 7, 5, 32, 5},       // 32 channels, fast clock
      {oxasim::Waveform::Sine, 27, 799, 3, 3, 15},    // a scan that wraps
      {oxasim::Waveform::Sine, 27, 799, 0, 20, 0},    // longer than the channels
      {oxasim::Waveform::Sine, 27, 0, 11, 0, 0},      // 0 scans one channel
  };
  // Reads of uneven sizes, odd ones among them, adding up to 150000 bytes.
  const DWORD pieces[] = {1, 65534, 3, 4097, 2, 65535, 14828};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "waveform " << static_cast<int>(c.waveform) << " model "
                                    << c.model << " scan " << c.scanned << " from " << c.channel);
    oxasim::Reset();
    oxasim::CardConfig config;
    config.paced = false;
    config.waveform = c.waveform;
    config.model = c.model;
    const int card = oxasim::AttachCard(config);
    SendFrame(card,
              {'2', static_cast<std::uint8_t>(c.firstWord >> 8),
               static_cast<std::uint8_t>(c.firstWord & 0xFF), 0,
               static_cast<std::uint8_t>(c.gainCode), static_cast<std::uint8_t>(c.scanned >> 8),
               static_cast<std::uint8_t>(c.scanned & 0xFF),
               static_cast<std::uint8_t>(c.channel >> 8),
               static_cast<std::uint8_t>(c.channel & 0xFF), 0, 0});
    SendFrame(card, {'3', 0});
    HANDLE channel = Open(card);
    HANDLE pipe = Open(card, "\\PIPE02");
    oxasim::Bytes stream;
    for (const DWORD piece : pieces) {
      ASSERT_TRUE(RequestSamples(channel, static_cast<std::uint16_t>(piece)));
      const oxasim::Bytes bytes = Read(pipe, piece);
      ASSERT_EQ(bytes.size(), piece);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    EXPECT_TRUE(platform::CloseHandle(pipe));
    EXPECT_TRUE(platform::CloseHandle(channel));
    const oxasim::CardState state = oxasim::GetCardState(card);
    std::size_t differ = 0;
    for (std::size_t k = 0; 2 * k + 1 < stream.size(); ++k) {
      const auto got = static_cast<std::uint16_t>(stream[2 * k] | stream[2 * k + 1] << 8);
      const std::uint16_t expected = oxasim::ExpectedSample(c.waveform, state.settings, k);
      if (got != expected && differ++ < 3) {
        ADD_FAILURE() << "sample " << k << ": " << got << ", expected " << expected;
      }
    }
    EXPECT_EQ(differ, 0u);
  }
}

} // namespace

namespace {

// The card's own fault paths, at the driver: what each one does to the calls
// that meet it, and that the rest of the card keeps working.
TEST_F(FirmwareTest, ConfiguredRunStatusGoesOutInEveryRunAndJEndsTheRun) {
  oxasim::CardConfig config;
  config.runStatus = 'J';
  config.runStatusAfterBlocks = 1;
  const int card = Attach(config);
  HANDLE data = Open(card, "\\PIPE02");
  HANDLE channel = Open(card);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    SendFrame(card, {'3', 0});
    EXPECT_EQ(oxasim::GetCardState(card).pendingReplies, 0u);
    ASSERT_TRUE(RequestSamples(channel, 4));
    Read(data, 4);
    EXPECT_FALSE(oxasim::GetCardState(card).running) << "the card's J ends its run";
    SendFrame(card, {'4', 0}); // finds no run: no second J
    EXPECT_EQ(Drain(card), (std::vector<oxasim::Bytes>{{'J', 0}}));
  }
  EXPECT_TRUE(platform::CloseHandle(channel));
  EXPECT_TRUE(platform::CloseHandle(data));
}

TEST_F(FirmwareTest, ACardThatNeverConfirmsTheStopSendsNoJ) {
  oxasim::CardConfig config;
  config.confirmsStop = false;
  const int card = Attach(config);
  HANDLE data = Open(card, "\\PIPE02");
  SendFrame(card, {'3', 0});
  oxasim::SendStatus(card, 'L');
  SendFrame(card, {'4', 0});
  EXPECT_FALSE(oxasim::GetCardState(card).running);
  EXPECT_EQ(Drain(card), (std::vector<oxasim::Bytes>{{'L', 0}})) << "what was queued stays";
  EXPECT_TRUE(platform::CloseHandle(data));
}

TEST_F(FirmwareTest, AChannelThatDoesNotOpenStillLetsDiscoveryOpenThePath) {
  oxasim::CardConfig config;
  config.channelOpenable = false;
  const int card = Attach(config);
  // A discovery's probe, then the pipe, then the channel, twice over.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HANDLE probe = Open(card);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(platform::CloseHandle(probe));
    HANDLE pipe = Open(card, "\\PIPE00");
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(card), INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(platform::CloseHandle(pipe));
  }
  // Another thread's pipe does not make this thread's next open a channel.
  std::thread other([card] {
    HANDLE pipe = Open(card, "\\PIPE01");
    EXPECT_TRUE(platform::CloseHandle(pipe));
  });
  other.join();
  HANDLE probe = Open(card);
  EXPECT_NE(probe, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::CloseHandle(probe));
}

TEST_F(FirmwareTest, IdentityReadFailsAndRemovalComesAfterItsBlocks) {
  oxasim::CardConfig config;
  config.identityReadable = false;
  config.removeAfterBlocks = 2;
  const int card = Attach(config);
  HANDLE channel = Open(card);
  std::uint8_t identity = 0xEE;
  std::string request = ControlRequestBytes(1, &identity, 0x472);
  DWORD returned = 7;
  EXPECT_FALSE(platform::DeviceIoControl(channel, kControlReadCode, request.data(),
                                         static_cast<DWORD>(request.size()), &identity, 1,
                                         &returned, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(identity, 0xEE);
  HANDLE data = Open(card, "\\PIPE02");
  SendFrame(card, {'3', 0});
  ASSERT_TRUE(RequestSamples(channel, 0)); // an empty request is served at once
  ASSERT_TRUE(RequestSamples(channel, 6));
  EXPECT_EQ(Read(data, 6).size(), 6u) << "the block that reaches the count is delivered";
  EXPECT_FALSE(oxasim::GetCardState(card).attached);
  EXPECT_FALSE(RequestSamples(channel, 6));
  EXPECT_EQ(platform::GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Open(card), INVALID_HANDLE_VALUE) << "no longer listed or opened";
  EXPECT_TRUE(platform::CloseHandle(data));
  EXPECT_TRUE(platform::CloseHandle(channel));
}

} // namespace
