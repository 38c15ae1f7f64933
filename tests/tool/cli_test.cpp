// `oxausb check`, `oxausb info` and the command line, run as a user would
// against the simulated card.
#include "json_reader.h"
#include "sample_files.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace tooltest;

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Compared with the JSON `gains` array by exact vector equality, so order and length count as well
// as the values.
const std::vector<double> kTenGains = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
const std::vector<double> kFiveGains = {1, 2, 4, 8, 16};

} // namespace

// Both failures exit with 1, so the exit code alone cannot tell them apart. The printed result
// does: 257 when no card is there, 256 when one answers with an identity that is refused.
TEST(Check, SaysWhatItFoundAndSucceedsOnlyForASupportedCard) {
  struct Case {
    const char* card;
    int exit_code;
    const char* words;
    const char* result;
  };
  for (const Case& c : {Case{"", 0, "a supported card answers", "returned 0"},
                        Case{"identity=24", 0, "a supported card answers", "returned 0"},
                        Case{"card=absent", 1, "no card found", "returned 257"},
                        Case{"identity=30", 1, "identity is not supported", "returned 256"}}) {
    const ToolResult r = run_tool({"check"}, c.card);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.card;
    EXPECT_TRUE(contains(r.out, c.words)) << c.card << ": " << r.out;
    EXPECT_TRUE(contains(r.out, c.result)) << c.card << ": " << r.out;
  }
}

// Runs `info --json` against several simulated cards and reads the output back through parse_json.
// Exact comparison of doubles is intended here: the values are parsed from decimal text and
// compared with literals of the same value.
TEST(Info, JsonDescribesTheModelAndTheCalibration) {
  struct Case {
    const char* card;
    bool descriptor;
    int channels;
    const std::vector<double>* gains;
    double max_rate;
    double calibration;
  };
  // Rows without a descriptor carry -1 channels, a null gain list and a rate of 0. Only the
  // channel count is compared there, so the null pointer is never dereferenced. The two rows that
  // set calibration=3 yet expect 1.0 show that a configured value must not leak into the report
  // when the card has none to give.
  const Case cases[] = {
      {"", true, 16, &kTenGains, 102400, 1.0235},
      {"model=9,calibration=2.5", true, 32, &kFiveGains, 102400, 2.5},
      {"model=20", true, 16, &kTenGains, 204800, 1.0235},
      {"model=16", false, -1, nullptr, 0, 1.0235},
      {"identity=24,calibration=3", false, -1, nullptr, 0, 1.0},        // asked for neither
      {"identity=26,calibration=3", true, 16, &kTenGains, 102400, 1.0}, // no calibration value
  };
  for (const Case& c : cases) {
    const ToolResult r = run_tool({"info", "--json"}, c.card);
    // ASSERT rather than EXPECT: after a failed run the output may not be JSON, and parse_json
    // would throw instead of showing the card and the error text.
    ASSERT_EQ(r.exit_code, 0) << c.card << r.err;
    const Json info = parse_json(r.out);
    EXPECT_EQ(info["check"].number, 0) << c.card;
    EXPECT_TRUE(info["supported"].flag);
    EXPECT_EQ(info["descriptor"].flag, c.descriptor) << c.card;
    EXPECT_EQ(info["channel_count"].number, c.channels) << c.card;
    EXPECT_EQ(info["calibration"].number, c.calibration) << c.card;
    // Without a descriptor the gain list must be missing altogether, not present and empty. The
    // `continue` also keeps the checks below from using the null `gains` of these rows.
    if (!c.descriptor) {
      EXPECT_FALSE(info.has("gains"));
      continue;
    }
    EXPECT_EQ(info["gains"].numbers(), *c.gains) << c.card;
    EXPECT_EQ(info["max_rate_hz"].number, c.max_rate) << c.card;
    const double clock = info["base_clock_hz"].number;
    // Dividing a double by 65536, a power of two, changes only its exponent, so the exact
    // comparison brings in no rounding of its own.
    EXPECT_EQ(info["min_rate_hz"].number, clock / 65536);
    const std::vector<double> rates = info["rates_hz"].numbers();
    // Pins the length first, because an empty list would pass the loop below without checking
    // anything.
    ASSERT_EQ(rates.size(), 10u);
    for (std::size_t i = 0; i < rates.size(); ++i) {
      // A zero remainder means the clock is a whole multiple of the rate. A rate of 0 would fail
      // too, since fmod then gives NaN, which equals nothing.
      EXPECT_EQ(std::fmod(clock, rates[i]), 0.0) << rates[i];
      // Strictly falling order, which also rules out a rate listed twice.
      if (i > 0) {
        EXPECT_LT(rates[i], rates[i - 1]);
      }
    }
  }
}

// Checks the human-readable table by its row titles and a few values, for the default card and
// then for one without a descriptor, where the gains row has to disappear.
TEST(Info, TableNamesEveryFactTheJsonHolds) {
  const ToolResult table = run_tool({"info"});
  const Json json = parse_json(run_tool({"info", "--json"}).out);
  ASSERT_EQ(table.exit_code, 0);
  for (const char* row :
       {"Channels", "Gains", "Max rate", "Min rate", "Rates", "Base clock", "Calibration"}) {
    EXPECT_TRUE(contains(table.out, row)) << row;
  }
  EXPECT_TRUE(contains(table.out, "1, 2, 5, 10, 20, 50, 100, 200, 500, 1000"));
  // The expected count comes from the JSON run, so the two outputs are held to each other. The
  // cast to int matters: std::to_string on the double 16 would give "16.000000".
  EXPECT_TRUE(contains(table.out, std::to_string(static_cast<int>(json["channel_count"].number))));
  EXPECT_TRUE(contains(table.out, "1.0235"));

  const ToolResult none = run_tool({"info"}, "model=16");
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_TRUE(contains(none.out, "no descriptor")) << none.out;
  EXPECT_FALSE(contains(none.out, "Gains"));
}

// The explanation goes to stderr in table mode, while JSON mode still prints a parseable document
// on stdout that carries the library's code. Both exit with 1.
TEST(Info, FailsWithoutACardAndSaysWhy) {
  const ToolResult table = run_tool({"info"}, "card=absent");
  EXPECT_EQ(table.exit_code, 1);
  EXPECT_TRUE(contains(table.err, "no card found")) << table.err;
  const ToolResult json = run_tool({"info", "--json"}, "card=absent");
  EXPECT_EQ(json.exit_code, 1);
  const Json info = parse_json(json.out);
  EXPECT_EQ(info["check"].number, 257);
  EXPECT_FALSE(info["supported"].flag);
}

// Every row must end in exit code 2 with a message that holds the given words, which mostly name
// the offending option.
TEST(CommandLine, BadOptionsAreRefusedWithExitCode2AndAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  // The two sample counts refused as too large cover different limits. 576460752303423488 is 2^59,
  // and times 32 channels it is 2^64, which wraps to 0 in 64-bit arithmetic, so a check made after
  // multiplying would see nothing wrong. 1099511627777 is 2^40 + 1 and is refused without any
  // `--channels` option.
  const Case cases[] = {
      {{}, "a command is required"},
      {{"frobnicate"}, "frobnicate"},
      {{"acquire", "--bogus"}, "--bogus"},
      {{"acquire", "--rate", "100"}, "--rate"},
      {{"acquire", "--channels", "0"}, "--channels"},
      {{"acquire", "--block", "40000"}, "--block"},
      {{"acquire", "--samples", "0"}, "greater than 0"},
      {{"acquire", "--duration", "-2"}, "greater than 0"},
      {{"acquire", "--rate", "nan"}, "not a finite number"},
      {{"acquire", "--rate", "inf"}, "not a finite number"},
      {{"acquire", "--duration", "nan"}, "not a finite number"},
      {{"acquire", "--duration", "inf"}, "not a finite number"},
      {{"acquire", "--samples", "576460752303423488", "--channels", "32"},
       "--samples is too large"},
      {{"acquire", "--samples", "1099511627777"}, "--samples is too large"},
      {{"acquire", "--duration", "1e300"}, "--duration is too long"},
      {{"acquire", "--channel", "-1"}, "--channel"},
      // The library refuses channels above 31 with code 7; the tool does not get that far.
      {{"acquire", "--channel", "40"}, "--channel: value 40 is not a whole number from 0 to 31"},
      {{"acquire", "--channel", "32", "--gain", "3"}, "--channel"},
      {{"acquire", "--samples", "5", "--duration", "1"}, "excludes"},
      {{"acquire", "--rate", "1000", "--first-word", "5"}, "excludes"},
      {{"acquire", "--format", "xyz"}, "--format"},
      {{"acquire", "-o", "a.txt"}, "extension"},
      {{"acquire", "--once", "--samples", "40000"}, "32767"},
      {{"acquire", "-o", "a.wav", "--codes"}, "--codes"},
      {{"info", "--gain", "1"}, "--gain"},
  };
  for (const Case& c : cases) {
    const ToolResult r = run_tool(c.args, "pacing=none");
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(contains(r.err, c.words)) << ::testing::PrintToString(c.args) << ": " << r.err;
    // One prefix for every error, the parser's included.
    EXPECT_EQ(r.err.rfind("oxausb: ", 0), 0u) << r.err;
  }
}

// `has` lists texts the help must show, `lacks` texts it must not. The exit codes for output
// errors and signals belong to `acquire`, so `check` and `info` must not advertise them.
TEST(CommandLine, EveryCommandHasHelpWithExamplesAndItsOwnExitCodes) {
  struct Case {
    const char* command;
    std::vector<const char*> has, lacks;
  };
  // The newline inside "4 the card\nstopped sending" pins where the help text wraps. A change to
  // the wording or the wrap width has to be made here as well.
  const Case cases[] = {
      {"check", {"Example", "oxausb check", "Exit codes: 0"}, {"130", "143", "3 output"}},
      {"info", {"Examples", "oxausb info --json", "Exit codes: 0"}, {"130", "143", "3 output"}},
      {"acquire",
       {"--samples", "--stall-timeout", "--strict", "--fail-on-overflow", "Examples",
        "oxausb acquire --duration 2s -o run.wav", "4 the card\nstopped sending",
        "5 the FIFO overflowed", "143 stopped by SIGTERM"},
       {}},
  };
  for (const Case& c : cases) {
    const ToolResult r = run_tool({c.command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << c.command;
    EXPECT_TRUE(contains(r.out, "Usage")) << c.command;
    for (const char* text : c.has) {
      EXPECT_TRUE(contains(r.out, text)) << c.command << ": " << text << " in " << r.out;
    }
    for (const char* text : c.lacks) {
      EXPECT_FALSE(contains(r.out, text)) << c.command << ": " << text;
    }
  }
  EXPECT_TRUE(contains(run_tool({"--help"}).out, "acquire"));
  const ToolResult version = run_tool({"-V"});
  EXPECT_EQ(version.exit_code, 0);
  // Compares the two spellings with each other instead of with a literal, so a new version number
  // needs no change here.
  EXPECT_EQ(version.out, run_tool({"--version"}).out);
}

TEST(Overflow, FailOnOverflowHasItsOwnExitCodeAndTheFilesAreComplete) {
  // The simulated card reports one overflow, with block 4 or 5 (paced, so that
  // its monitor has read the status long before the run ends).
  for (const bool fail : {false, true}) {
    const std::string dir = scratch_dir();
    // 40000 samples in blocks of 1000 make 40 blocks, about 0.39 s at 102400 Hz. The overflow near
    // block 4 or 5 therefore falls in the first tenth or so of the run.
    std::vector<std::string> args = {"acquire", "-q",      "--rate", "102400", "--samples",
                                     "40000",   "--block", "1000",   "-o",     dir + "/o.raw"};
    if (fail) {
      args.push_back("--fail-on-overflow");
    }
    const ToolResult r = run_tool(args, "status=L@4");
    // The option changes only the exit code. The warning, the sample count and the "complete"
    // ending below are expected in both passes, and `-q` does not silence the warning.
    EXPECT_EQ(r.exit_code, fail ? 5 : 0) << r.err;
    EXPECT_TRUE(contains(r.err, "overflowed 1 time(s)")) << r.err;
    const Json meta = parse_json(read_text(dir + "/o.raw.json"));
    EXPECT_EQ(meta["samples"].number, 40000);
    EXPECT_EQ(meta["overflows"].number, 1);
    EXPECT_EQ(meta["ended_by"].text, "complete");
  }
}

TEST(AcquireErrors, CardAndLibraryRefusalsAreExplainedAndWriteNothing) {
  struct Case {
    const char* card;
    std::vector<std::string> args;
    std::vector<const char*> words;
  };
  const Case cases[] = {
      {"card=absent", {}, {"no card found", "257"}},
      {"identity=30", {}, {"not supported", "256"}},
  };
  for (const Case& c : cases) {
    const std::string file = scratch_dir() + "/out.csv";
    std::vector<std::string> args = {"acquire", "-o", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The row's setting is appended to the pacing setting, for example "pacing=none,card=absent".
    const ToolResult r = run_tool(args, std::string("pacing=none,") + c.card);
    EXPECT_EQ(r.exit_code, 1) << c.card << ::testing::PrintToString(c.args);
    for (const char* w : c.words) {
      EXPECT_TRUE(contains(r.err, w)) << w << " in: " << r.err;
    }
    // A refused run must not leave even an empty or header-only file behind.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// The accepted list in the message is the union of kTenGains and kFiveGains: 4, 8 and 16 come from
// the second, 5, 10 and 20 from the first. 3 falls into a gap of that list, while 0 and 1001 lie
// just outside its two ends.
TEST(AcquireErrors, AGainOutsideTheAcceptedListIsACommandLineErrorBeforeTheCardIsAsked) {
  for (const char* gain : {"3", "0", "1001"}) {
    const std::string file = scratch_dir() + "/out.csv";
    // No card at all: the gain is refused before the card would be asked.
    const ToolResult r = run_tool({"acquire", "-o", file, "--gain", gain}, "card=absent");
    // An absent card would give exit code 1, so 2 shows that the command line was judged first.
    EXPECT_EQ(r.exit_code, 2) << gain << r.err;
    EXPECT_TRUE(contains(r.err, std::string("oxausb: acquire: --gain ") + gain +
                                    " is not a gain the library accepts: 1, 2, 4, 5, 8, 10, 16, "
                                    "20, 50, 100, 200, 500, 1000"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "no card found")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(AcquireErrors, AnOutputThatCannotBeCreatedExitsWith3) {
  // The parent directories do not exist, so opening the file fails whatever the user's permissions
  // are. Exit code 3 keeps output errors apart from card errors (1) and command line errors (2).
  const std::string file = scratch_dir() + "/missing/dir/out.wav";
  const ToolResult r = run_tool({"acquire", "-o", file, "--samples", "10"}, "pacing=none");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(contains(r.err, "cannot create")) << r.err;
}
