// Parsing of OXAUSB_SIM_CARD.
#include "sim_test_util.h"

namespace {

// The defaults are the card expected when a key is not given, so a row spells out values only up
// to the last field it changes. Fields are filled by position, which is why the fifo rows repeat
// the defaults before theirs.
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
  // Limits are tested from both sides: identity 255 passes and 256 does not, fifo 4294967295
  // passes and 4294967296 does not. Identity and model are independent, so "identity=24" leaves
  // the model at 27. Spaces, stray commas, repeated keys and values in the wrong case are refused,
  // not skipped.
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
    // A mismatch ends the whole test here, because the checks below dereference `parsed`, which
    // holds a value only for accepted text.
    ASSERT_EQ(parsed.has_value(), c.valid) << error;
    if (!c.valid) {
      // Refused text must come with a reason; there is no card to compare after that.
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

namespace {

// The keys that select the card's fault paths and how messages come out.
TEST(CardEnvTest, ParsesTheFaultPathsAndMessages) {
  // Works like EnvCase, with the defaults describing a card without faults. The two optional
  // fields keep "not set" distinct from every number, so a row without a status expects none at
  // all.
  struct FaultCase {
    const char* text;
    bool valid;
    bool confirmsStop = true;
    bool channelOpenable = true;
    bool identityReadable = true;
    std::optional<std::uint8_t> status = std::nullopt;
    std::uint32_t statusAfter = 0;
    std::optional<std::uint64_t> removeAfter = std::nullopt;
    bool print = false;
  };
  // A status is either one of certain letters or a hexadecimal byte: "G" is refused although
  // "0x47", the same character in ASCII, is accepted. The part after "@" is the block count and
  // defaults to 0, so "J@0" expects what "J" alone would. A removal count has to be at least 1,
  // and since `fail` may appear only once, a setting selects one failure at most.
  const FaultCase cases[] = {
      {"stop=silent", true, false},
      {"stop=confirm", true},
      {"fail=channel", true, true, false},
      {"fail=identity", true, true, true, false},
      {"status=I", true, true, true, true, 'I'},
      {"status=L@4", true, true, true, true, 'L', 4},
      {"status=J@0", true, true, true, true, 'J'},
      {"status=0x47@2", true, true, true, true, 0x47, 2},
      {"status=0xc8", true, true, true, true, 0xC8},
      {"remove_after=3", true, true, true, true, std::nullopt, 0, 3},
      {"messages=print,pacing=none", true, true, true, true, std::nullopt, 0, std::nullopt, true},
      {"messages=box", true},
      {"stop=never", false},
      {"fail=both", false},
      {"fail=identity,fail=channel", false},
      {"status=G", false},
      {"status=i", false},
      {"status=", false},
      {"status=L@", false},
      {"status=L@-1", false},
      {"status=0x1G", false},
      {"status=0x100", false},
      {"remove_after=0", false},
      {"remove_after=4294967296", false},
      {"messages=silent", false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<oxasim::EnvCard> parsed = oxasim::ParseCardEnv(c.text, &error);
    ASSERT_EQ(parsed.has_value(), c.valid) << error;
    if (!c.valid) {
      continue;
    }
    // Refers into `parsed`, so it is valid only within this pass of the loop.
    const oxasim::CardConfig& card = parsed->config;
    EXPECT_EQ(card.confirmsStop, c.confirmsStop);
    EXPECT_EQ(card.channelOpenable, c.channelOpenable);
    EXPECT_EQ(card.identityReadable, c.identityReadable);
    // Both sides are optionals, so an expected nullopt matches only a status that was left unset,
    // not one that is zero.
    EXPECT_EQ(card.runStatus, c.status);
    EXPECT_EQ(card.runStatusAfterBlocks, c.statusAfter);
    EXPECT_EQ(card.removeAfterBlocks, c.removeAfter);
    // How messages come out is held beside the card's configuration, not in it, as `attach` is.
    EXPECT_EQ(parsed->printMessages, c.print);
  }
}

} // namespace
