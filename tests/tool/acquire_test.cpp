// `oxausb acquire` end to end: the simulated card sends its counter pattern,
// and every sample of every output format is checked against it.
#include "json_reader.h"
#include "sample_files.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tooltest;

namespace {

// The counter waveform makes each sample predictable from its position and channel, which is what
// first_counter_mismatch relies on.
constexpr const char* kCounterCard = "pacing=none,waveform=counter";
constexpr unsigned kCardChannels = 16; // the default simulated card, model 27

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

enum class Kind { CsvVolts, CsvCodes, Raw, Wav, NpyVolts, NpyCodes };

struct FormatCase {
  const char* name;
  Kind kind;
  std::vector<std::string> extra;
  unsigned first;
  unsigned channels;
  unsigned gain;
  // Samples per second over all channels together, so each channel gets rate / channels.
  double rate;
};

// The samples of a file, in the order the card sent them, after checking what
// the file says about the stream.
std::vector<std::uint16_t> decode(const FormatCase& c, const std::string& file) {
  switch (c.kind) {
  case Kind::CsvVolts:
  case Kind::CsvCodes: {
    // Whether the file holds volts or codes, the reader hands back codes; the gain is needed to
    // undo the scaling to volts. The caller can then compare every format with the same counter
    // pattern.
    const CsvFile csv = read_csv(file, c.kind == Kind::CsvCodes, c.gain);
    EXPECT_TRUE(csv.ends_with_newline);
    EXPECT_EQ(csv.header.size(), c.channels + 1);
    EXPECT_EQ(csv.header.front(), "time_s");
    for (unsigned i = 0; i < c.channels; ++i) {
      // Channel numbers wrap after the last one: a start at 14 with 4 channels gives the columns
      // ch14, ch15, ch0 and ch1.
      EXPECT_EQ(csv.header[i + 1], "ch" + std::to_string((c.first + i) % kCardChannels) +
                                       (c.kind == Kind::CsvCodes ? "_code" : "_V"));
    }
    for (std::size_t s = 0; s < csv.times.size(); ++s) {
      // Row s begins after s * channels samples of the common stream. With 3 channels at 20480 Hz,
      // row 1 is at 3 / 20480 s, about 0.146 ms.
      EXPECT_NEAR(csv.times[s], static_cast<double>(s * c.channels) / c.rate, 1e-9);
    }
    return csv.codes;
  }
  case Kind::Raw: {
    const std::vector<std::uint16_t> codes = read_raw(file);
    // Raw output is bare codes, so what is known about the stream is checked in the JSON file
    // written beside it, named after the whole file name (out.raw.json).
    const Json side = parse_json(read_text(file + ".json"));
    EXPECT_EQ(side["rate_hz"].number, c.rate);
    EXPECT_EQ(side["channel_count"].number, c.channels);
    EXPECT_EQ(side["first_channel"].number, c.first);
    EXPECT_EQ(side["gain"].number, c.gain);
    EXPECT_EQ(side["samples"].number, static_cast<double>(codes.size()));
    EXPECT_EQ(side["calibration"].number, 1.0235);
    // Full scale is 10 V over 32768 codes, divided by the gain: at gain 100 one code is about 3.05
    // microvolts.
    EXPECT_DOUBLE_EQ(side["volts_per_code"].number, 10.0 / 32768 / c.gain);
    EXPECT_FALSE(side["interrupted"].flag);
    return codes;
  }
  case Kind::Wav: {
    const WavFile wav = read_wav(file);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.bits, 16u);
    // WAV counts frames per second, with one sample of each channel in a frame, and stores a whole
    // number: 102400 Hz over 2 channels is written as 51200.
    EXPECT_EQ(wav.sample_rate, static_cast<unsigned>(std::lround(c.rate / c.channels)));
    EXPECT_EQ(wav.data_size, wav.codes.size() * 2);
    // The RIFF size leaves out the 8 bytes of the tag and of the size field itself.
    EXPECT_EQ(wav.riff_size + 8, wav.file_size);
    return wav.codes;
  }
  case Kind::NpyVolts:
  case Kind::NpyCodes: {
    const NpyFile npy = read_npy(file, c.gain);
    // NumPy's type codes: little-endian unsigned 16-bit integers for codes, little-endian doubles
    // for volts.
    EXPECT_EQ(npy.descr, c.kind == Kind::NpyCodes ? "<u2" : "<f8");
    EXPECT_EQ(npy.columns, c.channels);
    EXPECT_EQ(npy.rows * npy.columns, npy.codes.size());
    return npy.codes;
  }
  }
  // Each Kind returns inside the switch, so this only gives the function a value on its remaining
  // path.
  return {};
}

const char* extension(Kind kind) {
  switch (kind) {
  case Kind::Raw:
    return "raw";
  case Kind::Wav:
    return "wav";
  case Kind::NpyVolts:
  case Kind::NpyCodes:
    return "npy";
  // Both CSV kinds end up here; a new Kind would too, unless it gets a case of its own.
  default:
    return "csv";
  }
}

} // namespace

class AcquireFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AcquireFormat, EverySampleIsTheCardsCounterPattern) {
  const FormatCase& c = GetParam();
  const std::string file = scratch_dir() + "/out." + extension(c.kind);
  const unsigned per_channel = 3000; // the counter's low 11 bits wrap within the run
  std::vector<std::string> args = {"acquire",
                                   "--channel",
                                   std::to_string(c.first),
                                   "--channels",
                                   std::to_string(c.channels),
                                   "--gain",
                                   std::to_string(c.gain),
                                   "--rate",
                                   std::to_string(static_cast<int>(c.rate)),
                                   "--samples",
                                   std::to_string(per_channel),
                                   "-o",
                                   file};
  // The extra options of a case go last, after the ones that all formats share.
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const ToolResult r = run_tool(args, kCounterCard);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<std::uint16_t> codes = decode(c, file);
  EXPECT_EQ(codes.size(), per_channel * c.channels);
  // The helper gives the index of the first wrong sample, or the number of samples when all match,
  // so a failure prints where the pattern broke.
  EXPECT_EQ(first_counter_mismatch(codes, c.first, c.channels, kCardChannels), codes.size());
  EXPECT_TRUE(contains(r.err, "acquired " + std::to_string(per_channel * c.channels) + " samples"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "wrote " + file)) << r.err;
  EXPECT_EQ(r.out, ""); // standard output is for samples only
}

// Each rate divides 8192000 evenly (20480 * 400), so the tool can meet it exactly and the files
// can be checked against the rate asked for. Some block sizes are not a multiple of the channel
// count, such as 1000 for 3 channels, and the starts at 13, 14 and 15 wrap past channel 15.
INSTANTIATE_TEST_SUITE_P(
    Formats, AcquireFormat,
    ::testing::Values(
        FormatCase{"CsvVoltsGain10", Kind::CsvVolts, {"--block", "1000"}, 2, 3, 10, 20480},
        FormatCase{"CsvCodesWrapping", Kind::CsvCodes, {"--codes"}, 14, 4, 1, 10240},
        FormatCase{
            "CsvFormatOption", Kind::CsvCodes, {"--codes", "--format", "csv"}, 0, 1, 1, 10240},
        FormatCase{"RawGain100", Kind::Raw, {"--block", "777"}, 5, 7, 100, 51200},
        FormatCase{"Wav", Kind::Wav, {"--block", "32767"}, 0, 2, 1, 102400},
        FormatCase{"OnceCsv", Kind::CsvVolts, {"--once"}, 1, 2, 2, 12800},
        FormatCase{"OnceWav", Kind::Wav, {"--once"}, 15, 4, 1, 25600},
        FormatCase{"NpyVoltsGain20", Kind::NpyVolts, {"--block", "999"}, 3, 3, 20, 20480},
        FormatCase{"NpyCodesWrapping", Kind::NpyCodes, {"--codes"}, 13, 5, 1, 51200},
        FormatCase{"OnceNpy", Kind::NpyCodes, {"--once", "--codes"}, 0, 2, 1, 10240}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Acquire, RawSetUpWordsAreInterpretedLikeTheOptions) {
  const std::string file = scratch_dir() + "/words.raw";
  const ToolResult r = run_tool({"acquire", "--first-word", "399", "--second-word", "3",
                                 "--channel", "4", "--samples", "1000", "-o", file},
                                kCounterCard);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::uint16_t> codes = read_raw(file);
  // The second word asks for 3 channels, and --samples counts per channel: 3 * 1000 codes.
  EXPECT_EQ(codes.size(), 3000u);
  EXPECT_EQ(first_counter_mismatch(codes, 4, 3, kCardChannels), codes.size());
  // The first word is one less than the divider: 399 means 8192000 / 400 = 20480 Hz.
  EXPECT_EQ(parse_json(read_text(file + ".json"))["rate_hz"].number, 8192000.0 / 400);
}

TEST(Acquire, AnInexactRateSaysWhichRateItGets) {
  const ToolResult r = run_tool({"acquire", "--rate", "10000", "--samples", "10"}, kCounterCard);
  EXPECT_EQ(r.exit_code, 0);
  // 8192000 / 10000 is 819.2, so the nearest divider is 819: the word is 818 and the rate 8192000
  // / 819 = 10002.442 Hz.
  EXPECT_TRUE(contains(r.err, "using 10002.442 Hz (first word 818)")) << r.err;
}

TEST(Acquire, PlotHasATracePerChannelWithAxesAndLegend) {
  const std::string dir = scratch_dir();
  const ToolResult r = run_tool(
      {"acquire", "--channels", "3", "--duration", "0.5", "--plot", dir + "/p.svg"}, "pacing=none");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string svg = read_text(dir + "/p.svg");
  std::size_t traces = 0;
  // Each search starts one past the previous hit, so a trace is counted once and the loop moves
  // on.
  for (auto at = svg.find("<polyline"); at != std::string::npos;
       at = svg.find("<polyline", at + 1)) {
    ++traces;
  }
  EXPECT_EQ(traces, 3u);
  // The angle brackets tie each channel name to the full text of an element, so ch1 could not be
  // satisfied by a longer name such as ch10.
  for (const char* part : {"time (ms)", "voltage (V)", ">ch0<", ">ch1<", ">ch2<", "</svg>"}) {
    EXPECT_TRUE(contains(svg, part)) << part;
  }
}

TEST(Acquire, ProgressBarOnlyOnATerminalAndNotWhenQuiet) {
  struct Case {
    bool terminal;
    bool quiet;
    bool bar;
  };
  for (const Case& c :
       {Case{false, false, false}, Case{true, false, true}, Case{true, true, false}}) {
    std::vector<std::string> args = {"acquire", "--duration", "0.5", "--block", "512"};
    if (c.quiet) {
      args.push_back("--quiet");
    }
    const ToolResult r = run_tool(args, "pacing=none", c.terminal);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(contains(r.err, "100%"), c.bar) << r.err;
    // The bar redraws its line with carriage returns. Without a terminal, or with --quiet, not one
    // may appear in the error output.
    EXPECT_EQ(contains(r.err, "\r"), c.bar) << r.err;
  }
}

TEST(Acquire, QuietPrintsNothingOnSuccess) {
  const std::string file = scratch_dir() + "/q.csv";
  // 10000 Hz cannot be met exactly and would normally bring up the notice about the rate in use,
  // so this also checks that -q silences it.
  const ToolResult r = run_tool({"acquire", "-q", "--rate", "10000", "-o", file}, "pacing=none");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Quiet concerns the messages only; the samples still have to reach the file.
  EXPECT_FALSE(read_text(file).empty());
}
