// Where `oxausb acquire` writes: standard output, the metadata, outputs that
// name one file twice, files that cannot be written; and the command line's
// units, help and version, run as a user would against the simulated card.
#include "json_reader.h"
#include "sample_files.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// The counter waveform gives every sample a value that follows from its index and channel, so
// tests can check the data itself and not just its length.
constexpr const char* kCounterCard = "pacing=none,waveform=counter";
// This is the modulus at which the counter pattern wraps to channel 0, and it must equal the
// channel_count that the metadata reports.
constexpr unsigned kCardChannels = 16;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Joins byte pairs with the low byte first, so 0x34 0x12 becomes 0x1234. The casts to unsigned
// char stop a byte of 0x80 or more from being sign-extended into the high half. An odd last byte
// is dropped without an error, so a caller has to check the length itself.
std::vector<std::uint16_t> little_endian_codes(const std::string& bytes) {
  std::vector<std::uint16_t> codes;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    codes.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                               static_cast<unsigned char>(bytes[at + 1]) << 8));
  }
  return codes;
}

} // namespace

TEST(StandardOutput, HoldsTheSamplesAndNothingElse) {
  // Standard output is a regular file here; the pipe tests run in a shell.
  const ToolResult raw =
      run_tool({"acquire", "--channels", "2", "--samples", "1500", "-o", "-", "--format", "raw"},
               kCounterCard);
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  // --samples counts per channel: 2 channels of 1500 samples at 2 bytes each make 6000 bytes. An
  // exact size also shows that no message text went to standard output.
  ASSERT_EQ(raw.out.size(), 2u * 1500 * 2);
  const auto codes = little_endian_codes(raw.out);
  // The helper returns codes.size() when nothing differs. The pattern starts at channel 0 because
  // no --channel is given.
  EXPECT_EQ(first_counter_mismatch(codes, 0, 2, kCardChannels), codes.size());
  EXPECT_TRUE(contains(raw.err, "acquired 3000 samples")) << raw.err;
  EXPECT_TRUE(contains(raw.err, "no metadata for standard output")) << raw.err;

  // A WAV to a seekable standard output gets its final sizes.
  const std::string dir = scratch_dir();
  const ToolResult wav =
      run_tool({"acquire", "--samples", "700", "-o", "-", "--format", "wav"}, kCounterCard);
  ASSERT_EQ(wav.exit_code, 0) << wav.err;
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // read_wav opens the file.
  std::ofstream(dir + "/out.wav", std::ios::binary) << wav.out;
  const WavFile file = read_wav(dir + "/out.wav");
  EXPECT_EQ(file.data_size, 1400u);
  // The RIFF size leaves out the first 8 bytes. With a 44-byte header and 1400 data bytes the file
  // has 1444 bytes and the field holds 1436.
  EXPECT_EQ(file.riff_size + 8, file.file_size);
  EXPECT_FALSE(contains(wav.err, "cannot seek")) << wav.err;
}

TEST(StandardOutput, ADevicePathGetsNoDerivedSidecar) {
  const ToolResult r = run_tool(
      {"acquire", "--samples", "10", "-o", "/dev/stdout", "--format", "raw"}, kCounterCard);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.size(), 20u);
  EXPECT_FALSE(fs::exists("/dev/stdout.json"));
  // The check above has already recorded its result, so removing the file cannot hide a failure.
  // The error_code overload keeps a missing file or a denied removal from throwing.
  std::error_code ignored;
  fs::remove("/dev/stdout.json", ignored); // a failing run must not leave it there
  EXPECT_TRUE(contains(r.err, "give --meta FILE")) << r.err;
}

// The options differ from one another wherever possible (channel 2, 3 channels, gain 10, full
// scale 5), so a value stored under the wrong key shows up. Json's operator[] throws for an absent
// key, so each lookup also requires the member to exist.
TEST(Metadata, RecordsTheRunTheCardTheLibraryAndTheAssumptions) {
  const std::string dir = scratch_dir();
  const std::string meta = dir + "/run.json";
  const ToolResult r =
      run_tool({"acquire", "--channel", "2", "--channels", "3", "--gain", "10", "--rate", "20480",
                "--samples", "500", "--full-scale", "5", "-o", dir + "/run.npy", "--meta", meta},
               "pacing=none");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json m = parse_json(read_text(meta));
  EXPECT_EQ(m["format"].text, "npy");
  EXPECT_EQ(m["file_format"].text, "npy");
  EXPECT_EQ(m["values"].text, "volts");
  // The total counts all channels: 500 scans of 3 channels.
  EXPECT_EQ(m["samples"].number, 1500);
  EXPECT_EQ(m["channels"].numbers(), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(m["full_scale_volts"].number, 5);
  // Full scale spans 32768 codes on each side of zero, and the gain divides the result: 5 / 32768
  // / 10 is about 15.3 microvolts per code.
  EXPECT_DOUBLE_EQ(m["volts_per_code"].number, 5.0 / 32768 / 10);
  EXPECT_TRUE(contains(m["assumptions"].text, "offset binary"));
  EXPECT_TRUE(std::regex_match(m["start_time"].text,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << m["start_time"].text;
  EXPECT_FALSE(m["interrupted"].flag);
  EXPECT_EQ(m["stopped_by"].text, "");
  EXPECT_EQ(m["stop_ad"].number, 0);
  // The count and the list describe the same events, so they have to agree whatever the number is.
  // The test does not demand a run without overflows.
  EXPECT_EQ(m["overflows"].number, static_cast<double>(m["overflow_blocks"].items.size()));
  EXPECT_TRUE(contains(m["tool_version"].text, "."));
  EXPECT_TRUE(fs::exists(m["library"]["file"].text)) << m["library"]["file"].text;
  EXPECT_TRUE(m["library"]["simulated"].flag);
  EXPECT_EQ(m["card"]["check"].number, 0);
  EXPECT_EQ(m["card"]["channel_count"].number, kCardChannels);
  EXPECT_EQ(m["card"]["calibration"].number, 1.0235);
  // The first word is the clock divisor minus one. 20480 Hz needs a divisor of 400, hence 399, and
  // the second word is the number of channels scanned.
  EXPECT_EQ(m["set_up"]["first_word"].number, 399);
  EXPECT_EQ(m["set_up"]["second_word"].number, 3);
  EXPECT_EQ(m["set_up"]["channel"].number, 2);
  EXPECT_EQ(m["set_up"]["gain"].number, 10);
  // The volts in the file follow the full scale given.
  const NpyFile npy = read_npy(dir + "/run.npy", 10, 5);
  // A row is one scan, so this is 500 where the metadata counts 1500 samples. read_npy gets the
  // run's gain and full scale because it converts the stored volts back to codes with them.
  EXPECT_EQ(npy.rows, 500u);
  EXPECT_EQ(m["rate_hz"].number, 20480);
}

// Each case spells one file in two ways: the same text, a "./" step, a ".." step, a symbolic link,
// or standard output under its device name. The refusal has to come before any output is opened,
// since opening could truncate a file that already exists.
TEST(SameFile, TwoOutputsNamingOneFileAreRefusedAndNothingIsWritten) {
  const std::string dir = scratch_dir();
  fs::create_directories(dir + "/sub");
  std::ofstream(dir + "/kept.csv") << "keep\n";
  fs::create_symlink(dir + "/kept.csv", dir + "/link.csv");
  struct Case {
    std::vector<std::string> args;
    // Files that must not exist after the refused run. The kept.csv case leaves this empty because
    // that file is there beforehand; its content is compared after the loop instead.
    std::vector<std::string> not_created;
  };
  const Case cases[] = {
      {{"-o", dir + "/same.svg", "--format", "csv", "--plot", dir + "/same.svg"},
       {dir + "/same.svg"}},
      {{"-o", dir + "/a.svg", "--format", "csv", "--plot", dir + "/./a.svg"}, {dir + "/a.svg"}},
      {{"-o", dir + "/sub/../b.wav", "--meta", dir + "/b.wav"}, {dir + "/b.wav"}},
      {{"-o", dir + "/c.raw", "--meta", dir + "/c.raw"}, {dir + "/c.raw"}},
      {{"-o", dir + "/kept.csv", "--meta", dir + "/link.csv"}, {}},
      {{"-o", "-", "--format", "raw", "--meta", "/dev/stdout"}, {}},
      {{"-o", "-", "--format", "csv", "--plot", "-"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"acquire", "--samples", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = run_tool(args, kCounterCard);
    // Exit code 2 stands for a refused command line, as with bad units below; files that cannot be
    // created give 3.
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_TRUE(contains(r.err, "name the same file")) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string& file : c.not_created) {
      EXPECT_FALSE(fs::exists(file)) << file;
    }
  }
  EXPECT_EQ(read_text(dir + "/kept.csv"), "keep\n");

  // The null device takes any number of outputs.
  const ToolResult null = run_tool(
      {"acquire", "--samples", "10", "-o", "/dev/null", "--format", "csv", "--plot", "/dev/null"},
      kCounterCard);
  EXPECT_EQ(null.exit_code, 0) << null.err;
}

// The expected words combine the path with the system's own error text. The last case has a first
// output that can be created, so a failure of the second one alone must also end the run with code
// 3.
TEST(FileErrors, GiveTheSystemsReasonAndThePathWithExitCode3) {
  const std::string dir = scratch_dir();
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  const Case cases[] = {
      {{"-o", dir + "/missing/dir/out.wav"},
       "cannot create '" + dir + "/missing/dir/out.wav': No such file or directory"},
      {{"--plot", dir}, "cannot create '" + dir + "': Is a directory"},
      {{"-o", dir + "/ok.csv", "--meta", dir + "/missing/m.json"},
       "cannot create '" + dir + "/missing/m.json': No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"acquire", "--samples", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = run_tool(args, "pacing=none");
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(contains(r.err, c.words)) << r.err;
  }
}

TEST(Units, RatesTakeSIPrefixesAndDurationsUnits) {
  struct Case {
    std::vector<std::string> args;
    double rate;
    double samples;
  };
  // The expected samples are rate times duration, or the count times the channels: 102400 Hz for
  // 0.1 s is 10240, and 2k on 2 channels is 4000. A small m after a duration means minutes, so
  // 0.5m at 2048 Hz is 30 s or 61440 samples, while a capital M on a rate means a million.
  const Case cases[] = {
      {{"--rate", "102.4k", "--duration", "100ms"}, 102400, 10240},
      {{"--rate", "10.24kHz", "--duration", "2s"}, 10240, 20480},
      {{"--rate", "2048", "--duration", "0.5m"}, 2048, 61440},
      {{"--rate", "51.2k", "--samples", "1.5k"}, 51200, 1500},
      {{"--rate", "0.2048M", "--samples", "2k", "--channels", "2"}, 204800, 4000},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps a case from reading the metadata of the one before it.
    const std::string meta = scratch_dir() + "/m.json";
    std::vector<std::string> args = {"acquire",  "-q",  "-o",     "/dev/null",
                                     "--format", "raw", "--meta", meta};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = run_tool(args, "pacing=none");
    ASSERT_EQ(r.exit_code, 0) << ::testing::PrintToString(c.args) << r.err;
    const Json m = parse_json(read_text(meta));
    EXPECT_EQ(m["rate_hz"].number, c.rate) << ::testing::PrintToString(c.args);
    EXPECT_EQ(m["samples"].number, c.samples) << ::testing::PrintToString(c.args);
  }
  // In order: an unknown suffix, a suffix without a number, two suffixes, a negative rate, and a
  // number too large for a double.
  for (const char* bad : {"10x", "k", "10kk", "-5k", "1e400"}) {
    const ToolResult r = run_tool({"acquire", "--rate", bad}, "pacing=none");
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_TRUE(contains(r.err, "--rate")) << r.err;
  }
  // A duration takes no space before its unit, no other spelling of the unit, no unit alone and no
  // SI prefix such as k.
  for (const char* bad : {"5 s", "2sec", "ms", "1.5k"}) {
    EXPECT_EQ(run_tool({"acquire", "--duration", bad}, "pacing=none").exit_code, 2) << bad;
  }
}

TEST(Help, SaysWhatTheToolAssumesInWordsNotTypes) {
  const ToolResult r = run_tool({"acquire", "--help"});
  ASSERT_EQ(r.exit_code, 0);
  for (const char* part : {"assumes", "firstWord + 1", "offset binary", "--full-scale",
                           "--continuous", "--meta", "npy", "-o -", "10k", "500ms"}) {
    EXPECT_TRUE(contains(r.out, part)) << part;
  }
  // The search is for substrings, so help text may not contain these capitals inside a longer word
  // either.
  for (const char* type : {"UINT", "FLOAT", "TEXT", "POSITIVE", "INT in"}) {
    EXPECT_FALSE(contains(r.out, type)) << type << " in:\n" << r.out;
  }
}

TEST(Metadata, WithoutASampleFileNamesNoFormat) {
  const std::string meta = scratch_dir() + "/m.json";
  const ToolResult r =
      run_tool({"acquire", "-q", "--samples", "100", "--meta", meta}, kCounterCard);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json json = parse_json(read_text(meta));
  // The keys must be present with a null value. An absent key would throw here, and an empty
  // string would have another kind.
  EXPECT_EQ(json["format"].kind, Json::Kind::Null);
  EXPECT_EQ(json["file_format"].kind, Json::Kind::Null);
  EXPECT_EQ(json["output"].kind, Json::Kind::Null);
  EXPECT_EQ(json["samples"].number, 100);
  EXPECT_TRUE(json["complete"].flag);
}

TEST(Version, NamesTheToolTheLibraryFileAndItsVariant) {
  const ToolResult r = run_tool({"--version"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out, "oxausb 1.")) << r.out;
  // The match holds iterators into r.out, so r has to outlive it. The path group excludes commas,
  // which ends it at the ", version" that follows, and still allows a suffix after ".so".
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(r.out, m,
                      std::regex("library (/[^,]*liboxausb\\.so[^,]*), version "
                                 "([0-9.]+), simulated card"));
    return m;
  }();
  // Stop here on no match, because the next check needs a real path in group 1.
  ASSERT_FALSE(found.empty()) << r.out;
  EXPECT_TRUE(fs::exists(found[1].str())) << found[1];
  EXPECT_TRUE(contains(run_tool({"info"}).out, "simulated card"));
}
