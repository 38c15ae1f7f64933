// oxausb trace and acquire --trace, end to end through the tool.
#include "tool_runner.h"
#include "trace/trace_reader.h"
#include "trace_test_util.h"

#include <gtest/gtest.h>

using tooltest::run_tool;
using tooltest::ToolResult;

namespace {

// Tests that need more add it after a comma, as in "pacing=none,waveform=counter,status=L@2".
constexpr const char* kCounterCard = "pacing=none,waveform=counter";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts newline characters, so a last line without one would not be counted.
std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each of acquire's formats: the export of a run's trace is the run's own file.
class ExportFormat : public ::testing::TestWithParam<const char*> {};

TEST_P(ExportFormat, GivesTheFileThatTheRecordedRunWrote) {
  ScratchDir dir;
  const std::string ext = GetParam();
  const std::string trace = dir.file("run.trace");
  // The sample count is a multiple of neither the block (10 x 96 = 960) nor the three channels (3
  // x 333 = 999), so the comparison does not rest on round numbers.
  const ToolResult run =
      run_tool({"acquire", "--channels", "3", "--samples", "1000", "--block", "96", "--rate", "20k",
                "--gain", "2", "-o", dir.file("run." + ext), "--trace", trace, "-q"},
               kCounterCard);
  // Has to stop the test here: FileBytes gives an empty vector for a file it cannot open, so two
  // absent files would compare equal below.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const ToolResult exported = run_tool({"trace", "export", trace, "-o", dir.file("again." + ext)});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(FileBytes(dir.file("again." + ext)), FileBytes(dir.file("run." + ext)));
}

INSTANTIATE_TEST_SUITE_P(Formats, ExportFormat, ::testing::Values("csv", "npy", "raw", "wav"));

// acquire over a card, recorded; acquire again over the replayed trace: the
// same exit code, file and summary.
class ToolReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolReplay, GivesTheRecordedRunAgain) {
  ScratchDir dir;
  const std::string trace = dir.file("run.trace");
  const std::string setting = GetParam();
  const std::vector<std::string> acquire = {"acquire", "--samples", "2048", "--block", "256"};
  // Both command lines come from the same base arguments, so the runs differ in their output file,
  // in --trace for the recorded one, and in the card setting given beside them.
  auto args = [&](const std::string& out) {
    std::vector<std::string> a = acquire;
    a.insert(a.end(), {"-o", out});
    return a;
  };
  std::vector<std::string> recordArgs = args(dir.file("recorded.csv"));
  recordArgs.insert(recordArgs.end(), {"--trace", trace});
  // "card=absent" stands alone as the setting; the others are added to the counter card, as in
  // "pacing=none,waveform=counter,stop=silent".
  const ToolResult recorded = run_tool(
      recordArgs, setting == "card=absent" ? setting : std::string(kCounterCard) + "," + setting);
  const ToolResult replayed = run_tool(args(dir.file("replayed.csv")), "replay=" + trace);
  // The exit code is compared, not required to be 0, because a run that failed has to fail in the
  // same way when replayed.
  EXPECT_EQ(replayed.exit_code, recorded.exit_code) << recorded.err << replayed.err;
  EXPECT_EQ(FileBytes(dir.file("replayed.csv")), FileBytes(dir.file("recorded.csv")));
  EXPECT_FALSE(Contains(replayed.err, "diverged")) << replayed.err;
  // The summary's lines, but for the file names.
  auto summary = [](std::string err, const std::string& name) {
    // The search starts again from the beginning after each replacement. It ends because "OUT"
    // does not contain the path it replaces.
    for (std::size_t at = err.find(name); at != std::string::npos; at = err.find(name)) {
      err.replace(at, name.size(), "OUT");
    }
    return err;
  };
  if (setting.find("status=L") == std::string::npos) { // which block reports an "L" may move
    EXPECT_EQ(summary(replayed.err, dir.file("replayed.csv")),
              summary(recorded.err, dir.file("recorded.csv")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, ToolReplay,
                         ::testing::Values("status=K@2", "status=L@3", "remove_after=3",
                                           "stop=silent", "card=absent"));

// 2048 samples in blocks of 256 make the 8 blocks that stats reports, and 256 samples of two bytes
// make the 512-byte sample read that show lists. The one "L" asked for at 2 has to appear both as
// a status byte and as an overflow.
TEST(TraceCommand, ShowsAndCountsStatusBytesAndOverflows) {
  ScratchDir dir;
  const std::string trace = dir.file("l.trace");
  const ToolResult run = run_tool({"acquire", "--samples", "2048", "--block", "256", "-o",
                                   dir.file("x.csv"), "--trace", trace, "-q"},
                                  std::string(kCounterCard) + ",status=L@2");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const ToolResult stats = run_tool({"trace", "stats", trace});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  EXPECT_TRUE(Contains(stats.out, "blocks 8, samples 2048, overflows 1")) << stats.out;
  EXPECT_TRUE(Contains(stats.out, "status bytes: J 1 L 1")) << stats.out;
  const ToolResult show = run_tool({"trace", "show", trace});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(Contains(show.out, "status L, FIFO overflow")) << show.out;
  EXPECT_TRUE(Contains(show.out, "set-up  ok")) << show.out;
  EXPECT_TRUE(Contains(show.out, "(sample read, 512 bytes)")) << show.out;
}

TEST(TraceCommand, ADamagedTraceIsShownUpToItsFirstBadRecordAndFails) {
  ScratchDir dir;
  const std::string trace = dir.file("cut.trace");
  ASSERT_EQ(run_tool({"acquire", "--samples", "512", "--block", "128", "-o", dir.file("x.csv"),
                      "--trace", trace, "-q"},
                     kCounterCard)
                .exit_code,
            0);
  // Read before the file is cut, since the offset, the index and the bytes used below come from
  // the undamaged trace.
  const oxatrace::Trace whole = oxatrace::ReadTraceFile(trace);
  ASSERT_TRUE(whole.complete());
  const oxatrace::Record& cutRecord = whole.records[whole.records.size() / 2];
  std::vector<std::uint8_t> bytes = whole.bytes;
  // Keeps ten bytes of the middle record. The records before it stay intact, which makes it the
  // first bad one.
  bytes.resize(cutRecord.offset + 10);
  WriteBytes(trace, bytes);
  // The error has to name where the cut record begins, not where the file now ends ten bytes
  // later.
  const std::string offset = "at offset " + std::to_string(cutRecord.offset);
  for (const char* action : {"show", "stats", "export"}) {
    std::vector<std::string> args = {"trace", action, trace};
    if (std::string(action) == "export") {
      args.insert(args.end(), {"-o", dir.file("part.csv")});
    }
    const ToolResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 4) << action;
    EXPECT_TRUE(Contains(r.err, offset)) << action << ": " << r.err;
    if (std::string(action) == "show") {
      // Indexes count from 0: if the cut record has index 5, records 0 to 4 and the header give 6
      // lines.
      EXPECT_EQ(Lines(r.out), cutRecord.index + 1) << "the header and every record before the cut";
    }
  }
  // An unreadable file gives the same exit code as a damaged one, so the message is what tells
  // them apart.
  const ToolResult missing = run_tool({"trace", "show", dir.file("none.trace")});
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_TRUE(Contains(missing.err, "cannot be read")) << missing.err;
}

} // namespace
