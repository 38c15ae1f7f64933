// Parsing of OXAUSB_SIM_CARD.
#include "sim_test_util.h"

namespace {

struct EnvCase {
  const char* text;
  bool valid;
  bool attach = true;
  std::uint8_t identity = 27;
  int model = 27;
  std::string calibration = "1.0235";
  bool paced = true;
  oxasim::Waveform waveform = oxasim::Waveform::Sine;
  std::uint32_t fifo = 65536;
  std::uint32_t timeoutMs = 0;
};

TEST(CardEnvTest, ParsesEveryKeyAndRefusesAnythingElse) {
  const EnvCase cases[] = {
      {"", true},
      {"card=absent", true, false},
      {"card=present", true, true},
      {"identity=24", true, true, 24},
      {"identity=255,model=7", true, true, 255, 7},
      {"model=0", true, true, 27, 0},
      {"calibration=-0.98", true, true, 27, 27, "-0.98"},
      {"pacing=none,waveform=counter", true, true, 27, 27, "1.0235", false,
       oxasim::Waveform::Counter},
      {"pacing=realtime,waveform=sine", true},
      {"fifo=128,timeout_ms=2000", true, true, 27, 27, "1.0235", true, oxasim::Waveform::Sine, 128,
       2000},
      {"fifo=4294967295", true, true, 27, 27, "1.0235", true, oxasim::Waveform::Sine, 4294967295u},
      {"identity=256", false},
      {"identity=-1", false},
      {"identity=", false},
      {"identity=0x18", false},
      {"model=100", false},
      {"fifo=4294967296", false},
      {"timeout_ms=1e3", false},
      {"pacing=fast", false},
      {"waveform=Sine", false},
      {"card=gone", false},
      {"colour=blue", false},
      {"identity=24,", false},
      {",identity=24", false},
      {"identity=24,identity=25", false},
      {"identity 24", false},
      {" identity=24", false},
      {"calibration=", false},
      {"calibration=12345678901234567", false},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<oxasim::EnvCard> parsed = oxasim::ParseCardEnv(c.text, &error);
    ASSERT_EQ(parsed.has_value(), c.valid) << error;
    if (!c.valid) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(parsed->attach, c.attach);
    EXPECT_EQ(parsed->config.identity, c.identity);
    EXPECT_EQ(parsed->config.model, c.model);
    EXPECT_EQ(parsed->config.calibration, c.calibration);
    EXPECT_EQ(parsed->config.paced, c.paced);
    EXPECT_EQ(parsed->config.waveform, c.waveform);
    EXPECT_EQ(parsed->config.fifoSamples, c.fifo);
    EXPECT_EQ(parsed->config.runTimeoutMs, c.timeoutMs);
  }
}

} // namespace
