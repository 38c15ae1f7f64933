// The acquisition plan: set-up words, rates, block sizes, sample counts,
// formats, channel numbering and gains.
#include "commands/acquisition_plan.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace oxatool;
using namespace oxatool::assume;

namespace {

AcquireOptions options_with_rate(double rate) {
  AcquireOptions o;
  o.rate = rate;
  return o;
}

} // namespace

// A rate is the clock divided by a whole number, so these rates must come back bit for bit,
// without a tolerance and without a note.
TEST(Plan, EveryRateThatDividesTheClockIsExactAndUnremarked) {
  // Every divisor from the fastest to the slowest rate the card's clock gives.
  for (unsigned divisor : {40u, 64u, 80u, 160u, 320u, 400u, 640u, 800u, 3200u, 6400u, 65536u}) {
    const double rate = kBaseClockHz / divisor;
    const AcquirePlan plan = make_plan(options_with_rate(rate));
    // The word holds the divisor minus one: 40 becomes 39, and 65536 becomes 65535, the largest
    // 16-bit value.
    EXPECT_EQ(plan.first_word + 1u, divisor) << rate;
    EXPECT_EQ(plan.rate_hz, rate);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(plan.notes.empty()) << plan.notes.front();
  }
}

// None of these rates divides the clock. For 10000 Hz the ratio is 819.2, so the divisor is 819,
// the first word 818 and the actual rate about 10002.44 Hz.
TEST(Plan, AnInexactRateUsesTheNearestDivisorAndSaysWhichRateItGets) {
  for (double rate : {10000.0, 333.0, 150000.0, 200000.0}) {
    const AcquirePlan plan = make_plan(options_with_rate(rate));
    const double divisor = plan.first_word + 1.0;
    // No neighbouring divisor comes closer to the wanted clock ratio.
    EXPECT_LE(std::abs(divisor - kBaseClockHz / rate), 0.5) << rate;
    EXPECT_DOUBLE_EQ(plan.rate_hz, kBaseClockHz / divisor);
    // One note, no more: the user is told once which rate and word replace the request.
    ASSERT_EQ(plan.notes.size(), 1u);
    EXPECT_NE(plan.notes[0].find("first word " + std::to_string(plan.first_word)),
              std::string::npos)
        << plan.notes[0];
  }
}

// Given words bypass the rate calculation, but the plan must still derive the rate and channel
// count from them, since the output describes the stream with those values.
TEST(Plan, RawWordsArePassedAsGivenAndStillDescribeTheStream) {
  AcquireOptions o;
  o.first_word = 1599;
  o.second_word = 6;
  const AcquirePlan plan = make_plan(o);
  EXPECT_EQ(plan.first_word, 1599);
  EXPECT_EQ(plan.second_word, 6u);
  EXPECT_EQ(plan.scan_channels, 6u);
  EXPECT_EQ(plan.rate_hz, rate_for_first_word(1599));

  o.second_word = 0; // the card scans one channel for 0
  EXPECT_EQ(make_plan(o).scan_channels, 1u);
  o.second_word = 999;
  const AcquirePlan odd = make_plan(o);
  // An odd second word is passed on unchanged. The plan counts it as one scanned channel and adds
  // a note.
  EXPECT_EQ(odd.second_word, 999u);
  EXPECT_EQ(odd.scan_channels, 1u);
  EXPECT_EQ(odd.notes.size(), 1u);
}

TEST(Plan, BlocksHoldWholeScansAndTheTotalIsWholeScans) {
  for (unsigned channels : {1u, 3u, 7u, 16u, 32u}) {
    for (unsigned block : {1u, 10u, 4096u, 32767u}) {
      AcquireOptions o;
      o.channels = channels;
      o.block = block;
      o.samples = 1001;
      const AcquirePlan plan = make_plan(o);
      // Together the next three checks fix one value: the largest multiple of the channel count
      // that does not exceed the request, but at least one scan. With 3 channels a block of 10
      // becomes 9; with 16 channels it becomes 16.
      EXPECT_EQ(plan.block % channels, 0u);
      EXPECT_LE(plan.block, std::max(block, channels));
      EXPECT_GT(plan.block + channels, std::max(block, channels));
      EXPECT_EQ(plan.total_samples, 1001u * channels);
      // A note appears exactly when the block had to change. 32767 with 7 channels is already 4681
      // whole scans, so it stays and needs none.
      EXPECT_EQ(plan.notes.empty(), plan.block == block);
    }
  }
}

TEST(Plan, TheDefaultBlockLastsAtMostAQuarterSecond) {
  for (double rate : {125.0, 1000.0, 10240.0, 102400.0, 204800.0}) {
    for (unsigned channels : {1u, 3u, 16u}) {
      AcquireOptions o;
      o.rate = rate;
      o.channels = channels;
      const AcquirePlan plan = make_plan(o);
      EXPECT_EQ(plan.block % channels, 0u);
      EXPECT_LE(plan.block, std::max(kDefaultBlock, channels));
      // The rate counts samples of all channels together, so a quarter second holds rate / 4
      // samples. At 125 Hz that is 31.25, which leaves one scan of 16 channels. One whole scan is
      // the lower limit even if it lasts longer.
      EXPECT_TRUE(plan.block == channels || plan.block <= plan.rate_hz / 4) << rate;
    }
  }
}

TEST(Plan, DurationAndDefaultsCountScansAtTheActualRate) {
  AcquireOptions o;
  o.rate = 10240;
  o.channels = 4;
  o.duration = 3;
  // The channels share the rate: 3 s at 10240 Hz is 30720 samples, or 7680 scans of 4 channels.
  EXPECT_EQ(make_plan(o).total_samples, 30720u);
  o.duration.reset();
  EXPECT_EQ(make_plan(o).total_samples, 10240u); // one second
  o.once = true;
  EXPECT_EQ(make_plan(o).total_samples, make_plan(o).block); // one block
}

TEST(Plan, SingleShotIsOneBlockOfAtMost32767Samples) {
  AcquireOptions o;
  o.once = true;
  o.channels = 3;
  // 10922 scans of 3 channels are 32766 samples and fit into one block. One scan more makes 32769,
  // which is refused because a single shot cannot be split.
  o.samples = 32767 / 3;
  const AcquirePlan plan = make_plan(o);
  EXPECT_EQ(plan.block, plan.total_samples);
  o.samples = 32767 / 3 + 1;
  EXPECT_THROW(make_plan(o), PlanError);
}

TEST(Plan, FormatComesFromTheOptionOrTheExtension) {
  struct Case {
    const char* format;
    const char* path;
    const char* expected;
  };
  // An explicit format wins over the extension, letter case is ignored, and a dot in a directory
  // name does not count as an extension.
  for (const Case& c :
       {Case{"", "a.csv", "csv"}, Case{"", "dir.x/A.WAV", "wav"}, Case{"", "b.raw", "raw"},
        Case{"", "b.bin", "raw"}, Case{"wav", "b.csv", "wav"}, Case{"raw", "noext", "raw"},
        Case{"", "scans.NPY", "npy"}, Case{"npy", "-", "npy"}, Case{"", "dir.npy/x.csv", "csv"}}) {
    EXPECT_EQ(file_format(c.format, c.path).name, c.expected) << c.path;
  }
  EXPECT_THROW(file_format("", "a.txt"), PlanError);
  EXPECT_THROW(file_format("", "noext"), PlanError);
  EXPECT_THROW(file_format("", "dir.csv/noext"), PlanError);
  EXPECT_THROW(file_format("", "-"), PlanError); // standard output has no extension
  EXPECT_THROW(file_format("xls", "a.csv"), PlanError);
}

// Each set of options has one fault and is otherwise left at its defaults, so the exception can be
// traced to that fault.
TEST(Plan, OptionsThatDoNotFitTogetherAreRefused) {
  AcquireOptions codes_to_wav;
  codes_to_wav.output = "a.wav";
  codes_to_wav.codes = true;
  AcquireOptions format_without_file;
  format_without_file.format = "csv";
  AcquireOptions huge_wav;
  huge_wav.output = "a.wav";
  // At 2 bytes a sample this is 6 GB, more than the 32-bit size fields of a WAV file can hold.
  huge_wav.samples = 3'000'000'000ull;
  AcquireOptions nan_rate = options_with_rate(std::nan(""));
  AcquireOptions infinite_duration;
  infinite_duration.duration = HUGE_VAL;
  // In 64-bit arithmetic this product wraps to 0, so the limit has to be tested before
  // multiplying.
  AcquireOptions overflowing_samples; // 2^59 scans of 32 channels: 2^64 samples
  overflowing_samples.channels = 32;
  overflowing_samples.samples = 576460752303423488ull;
  AcquireOptions too_many_samples;
  too_many_samples.samples = kMaxTotalSamples + 1;
  AcquireOptions overflowing_duration;
  // Finite, but far beyond any 64-bit count. It has to be rejected while still a double, because
  // converting it to an integer would be undefined.
  overflowing_duration.duration = 1e300;
  AcquireOptions codes_to_raw;
  codes_to_raw.output = "a.raw";
  codes_to_raw.codes = true;
  AcquireOptions continuous_with_samples;
  continuous_with_samples.continuous = true;
  continuous_with_samples.samples = 10;
  AcquireOptions continuous_once;
  continuous_once.continuous = true;
  continuous_once.once = true;
  AcquireOptions no_full_scale;
  no_full_scale.full_scale = 0;
  AcquireOptions nan_full_scale;
  nan_full_scale.full_scale = std::nan("");
  for (const AcquireOptions& o :
       {codes_to_wav, format_without_file, huge_wav, nan_rate, infinite_duration,
        overflowing_samples, too_many_samples, overflowing_duration, codes_to_raw,
        continuous_with_samples, continuous_once, no_full_scale, nan_full_scale}) {
    EXPECT_THROW(make_plan(o), PlanError);
  }
}

TEST(Plan, ContinuousRunsHaveNoEndAndKeepTheirBlocks) {
  AcquireOptions o;
  o.continuous = true;
  o.channels = 3;
  o.block = 1000;
  o.output = "-";
  o.format = "wav"; // the 4 GiB bound of a WAV file is met while running, not planned
  const AcquirePlan plan = make_plan(o);
  // Zero stands for a run without an end, so code that uses the total must not read it as an empty
  // run.
  EXPECT_EQ(plan.total_samples, 0u);
  EXPECT_EQ(plan.block, 999u);
  o.format = "npy";
  o.codes = true;
  EXPECT_EQ(make_plan(o).format->name, "npy");
}

TEST(Plan, TheLargestRequestThatFitsIsAccepted) {
  AcquireOptions o;
  o.channels = 32;
  // The limit itself is allowed; one sample more is refused in the test above.
  o.samples = kMaxTotalSamples / 32;
  EXPECT_EQ(make_plan(o).total_samples, kMaxTotalSamples);
}

TEST(Plan, ScansPastTheLastChannelWrapToChannelZero) {
  EXPECT_EQ(scan_channel_numbers(14, 4, 16), (std::vector<int>{14, 15, 0, 1}));
  EXPECT_EQ(scan_channel_numbers(30, 3, 32), (std::vector<int>{30, 31, 0}));
  // A channel count of -1 gives the same wrap as a card of 32 channels.
  EXPECT_EQ(scan_channel_numbers(30, 3, -1), (std::vector<int>{30, 31, 0}));
  EXPECT_EQ(scan_channel_numbers(2, 3, 16), (std::vector<int>{2, 3, 4}));
}

// A gain missing from the list is replaced by a close entry with a note: 4 lies between 2 and 5
// and becomes 5, while 5 lies between 4 and 8 and becomes 4. A request of 100 on a list that ends
// at 16 is kept, but noted. With an empty list the gain passes without a note.
TEST(Plan, EffectiveGainFollowsTheCardsList) {
  const std::vector<double> five = {1, 2, 4, 8, 16};
  const std::vector<double> ten = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
  struct Case {
    unsigned gain;
    const std::vector<double>* list;
    double expected;
    bool noted;
  };
  const std::vector<double> unknown;
  for (const Case& c :
       {Case{5, &ten, 5, false}, Case{4, &ten, 5, true}, Case{8, &ten, 10, true},
        Case{16, &ten, 20, true}, Case{5, &five, 4, true}, Case{20, &five, 16, true},
        Case{100, &five, 100, true}, Case{4, &unknown, 4, false}}) {
    // A new string for each case, so text in it can only come from this call.
    std::string note;
    EXPECT_EQ(effective_gain(c.gain, *c.list, &note), c.expected) << c.gain;
    EXPECT_EQ(!note.empty(), c.noted) << c.gain;
  }
}
