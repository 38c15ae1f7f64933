// Ctrl-C during a paced continuous acquisition, and a card whose FIFO
// overflows while the tool is held up.
#include "json_reader.h"
#include "sample_files.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace tooltest;
using namespace std::chrono_literals;

namespace {

// Handed to first_counter_mismatch, which needs the card's full channel count and not just the
// number of channels recorded. It has to agree with the simulated card these tests run against.
constexpr unsigned kCardChannels = 16;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Waits until `file` holds more than `bytes` bytes: the acquisition is
// running. The bound only keeps a broken tool from hanging the test.
bool wait_for_data(const std::string& file, std::uintmax_t bytes) {
  // 2000 tries of 10 ms each give up after about 20 s.
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    // The `!ec` is essential: on error, such as a file that does not exist yet, file_size returns
    // the largest uintmax_t value, which would pass the size comparison.
    if (std::filesystem::file_size(file, ec) > bytes && !ec) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

struct InterruptCase {
  const char* extension;
  std::uintmax_t header_bytes; // what the file holds before the first block
};

} // namespace

// Holds no state and only gives TEST_P its parameter type. The instantiated tests run under the
// prefix "Formats/", so they do not collide with the plain TEST(Interrupt, ...) further down.
class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

// Starts a run planned for 60 s, interrupts it early, and checks that the file left behind is well
// formed, in whole scans, free of gaps and of the length the tool reports.
TEST_P(Interrupt, StopsCleanlyAndKeepsEverySampleInACompleteFile) {
  const InterruptCase& c = GetParam();
  const std::string file = scratch_dir() + "/run." + c.extension;
  // Starting at channel 5 instead of 0 makes the counter check notice samples taken from the wrong
  // channels.
  const unsigned first = 5, channels = 2;
  ToolProcess tool({"acquire", "--channel", std::to_string(first), "--channels",
                    std::to_string(channels), "--rate", "10240", "--block", "1024", "--duration",
                    "60", "-o", file},
                   "pacing=realtime,waveform=counter");
  // Data beyond the header shows that blocks are being written, so the signal below meets a
  // running acquisition and not the start-up.
  ASSERT_TRUE(wait_for_data(file, c.header_bytes));
  std::this_thread::sleep_for(500ms);
  tool.signal(SIGINT);
  const ToolResult r = tool.wait();

  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_TRUE(contains(r.err, "interrupted")) << r.err;
  EXPECT_TRUE(contains(r.err, "stopped the session")) << r.err;

  std::vector<std::uint16_t> codes;
  const std::string ext = c.extension;
  if (ext == "csv") {
    const CsvFile csv = read_csv(file, false, 1);
    EXPECT_TRUE(csv.ends_with_newline);
    codes = csv.codes;
  } else if (ext == "wav") {
    const WavFile wav = read_wav(file);
    EXPECT_EQ(wav.data_size, wav.codes.size() * 2);
    // The RIFF size field leaves out the 8 bytes of its own tag and length, hence the + 8. A
    // header still holding a placeholder from the start of the run would fail here.
    EXPECT_EQ(wav.riff_size + 8, wav.file_size);
    EXPECT_EQ(wav.channels, channels);
    codes = wav.codes;
  } else {
    codes = read_raw(file);
    // Raw data has no header to check, so the JSON file beside it supplies the count to compare.
    const Json side = parse_json(read_text(file + ".json"));
    EXPECT_TRUE(side["interrupted"].flag);
    EXPECT_EQ(side["samples"].number, static_cast<double>(codes.size()));
  }
  EXPECT_GT(codes.size(), 0u);
  // The planned run would be 60 * 10240 = 614400 codes. Fewer proves that the signal ended it and
  // not the duration.
  EXPECT_LT(codes.size(), 60u * 10240u);
  // Codes of the channels are interleaved, so a remainder would mean the file stops in the middle
  // of a scan.
  EXPECT_EQ(codes.size() % channels, 0u);
  // A result equal to the size means that no code broke the counter sequence. A lost, repeated or
  // reordered block would give a smaller index.
  EXPECT_EQ(first_counter_mismatch(codes, first, channels, kCardChannels), codes.size());
  // The message counts single codes over both channels, not scans.
  EXPECT_TRUE(contains(r.err, "after " + std::to_string(codes.size()) + " samples")) << r.err;
}

// The last argument names each test after its extension, so a failure reads as .../csv, .../raw or
// .../wav.
INSTANTIATE_TEST_SUITE_P(Formats, Interrupt,
                         ::testing::Values(InterruptCase{"csv", 20}, InterruptCase{"raw", 0},
                                           InterruptCase{"wav", 44}),
                         [](const auto& p) { return std::string(p.param.extension); });

TEST(Interrupt, DuringOnceTheBlockIsFinishedAndWritten) {
  // The CSV header is written before GetDataOnce starts its 2 s block.
  const std::string file = scratch_dir() + "/once.csv";
  ToolProcess tool({"acquire", "--once", "--rate", "10240", "--samples", "20000", "-o", file},
                   "pacing=realtime,waveform=counter");
  // Any byte will do, because the header alone shows that the tool has reached the point just
  // before its block.
  ASSERT_TRUE(wait_for_data(file, 0));
  tool.signal(SIGINT);
  const ToolResult r = tool.wait();

  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_TRUE(contains(r.err, "interrupted: GetDataOnce finished its block of 20000 samples"))
      << r.err;
  const CsvFile csv = read_csv(file, false, 1);
  EXPECT_TRUE(csv.ends_with_newline);
  // The full count is expected in spite of the signal: in this mode an interrupt changes the exit
  // code but does not shorten the block.
  EXPECT_EQ(csv.codes.size(), 20000u);
  EXPECT_EQ(first_counter_mismatch(csv.codes, 0, 1, kCardChannels), csv.codes.size());
}

TEST(BrokenPipe, AClosedPipeEndsTheRunQuietlyAndWithStrictIsAFileErrorReportedOnce) {
  // The tool writes to a pipe whose reader goes away after the header.
  for (const bool strict : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The tool must not inherit the read end. With a reader of its own still open, its writes
    // would never fail after this test closes fds[0]. The write end is left inheritable, since the
    // tool reaches it through /dev/fd.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string pipe_path = "/dev/fd/" + std::to_string(fds[1]);
    const std::string meta = scratch_dir() + "/pipe.json";
    std::vector<std::string> args = {"acquire",  "--duration", "3",      "-o", pipe_path,
                                     "--format", "csv",        "--meta", meta};
    if (strict) {
      args.push_back("--strict");
    }
    ToolProcess tool(args, "pacing=none");
    // Closed only once the tool has been started and holds its own copy.
    close(fds[1]);
    char header[8];
    // Blocks until the tool has written something, so the pipe breaks in the middle of the run and
    // not before it.
    ASSERT_GT(read(fds[0], header, sizeof header), 0);
    close(fds[0]);
    const ToolResult r = tool.wait();

    // Zero means the tool exited by itself. The default action of SIGPIPE would have killed it.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, strict ? 3 : 0) << r.err;
    // Exactly one report with `--strict`, although more than one write could fail, and none
    // without it.
    EXPECT_EQ(occurrences(r.err, "writing '" + pipe_path + "' failed"), strict ? 1u : 0u) << r.err;
    EXPECT_FALSE(contains(r.out, "wrote")) << r.out;
    const Json json = parse_json(read_text(meta));
    EXPECT_EQ(json["ended_by"].text, "closed pipe");
    EXPECT_EQ(json["stop_ad"].number, 0);
    EXPECT_TRUE(json["complete"].flag);
  }
}

TEST(Overflow, EveryReportIsCountedAndRecorded) {
  // The card holds 256 samples; stopping the tool for a moment lets it overflow.
  const std::string file = scratch_dir() + "/over.raw";
  // 20480 samples in blocks of 512 make 40 blocks of 50 ms each.
  ToolProcess tool({"acquire", "--rate", "10240", "--block", "512", "--duration", "2", "-o", file},
                   "pacing=realtime,fifo=256");
  ASSERT_TRUE(wait_for_data(file, 0));
  // SIGSTOP cannot be caught, so the tool stops reading at once. During the 300 ms pause the card
  // produces about 3072 samples, twelve times what its FIFO of 256 holds.
  tool.signal(SIGSTOP);
  std::this_thread::sleep_for(300ms);
  tool.signal(SIGCONT);
  const ToolResult r = tool.wait();

  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The number of overflows depends on timing, so it is counted from the messages and then used as
  // the expected value for the summary line, the JSON count and the list of blocks.
  const std::size_t reports = occurrences(r.err, "GetData reported 102");
  EXPECT_GE(reports, 1u) << r.err;
  EXPECT_TRUE(contains(r.err, "samples were lost"));
  EXPECT_TRUE(contains(r.err, "overflowed " + std::to_string(reports) + " time")) << r.err;
  const Json side = parse_json(read_text(file + ".json"));
  EXPECT_EQ(side["overflows"].number, static_cast<double>(reports));
  const std::vector<double> blocks = side["overflow_blocks"].numbers();
  EXPECT_EQ(blocks.size(), reports);
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_LT(blocks[i - 1], blocks[i]); // block indices, in order
  }
  // EXPECT failures do not end the test, so an empty list can reach this point, and back() on an
  // empty vector is undefined.
  if (!blocks.empty()) {
    EXPECT_LT(blocks.back(), 2 * 10240 / 512); // within the run's 40 blocks
  }
  // The count stays at 20480: an overflow leaves a gap in time but does not shorten the run.
  EXPECT_EQ(side["samples"].number, 2 * 10240);
}

namespace {

struct StopCase {
  const char* name;
  int signal;
  const char* extension;
  std::uintmax_t header_bytes;
  int exit_code;
  // Expected word for word in the JSON `stopped_by` field and somewhere in stderr.
  const char* reason;
};

// The samples of a finished file, after checking that its header agrees
// with what follows it.
std::vector<std::uint16_t> complete_file_codes(const std::string& file, const std::string& ext) {
  if (ext == "csv") {
    const CsvFile csv = read_csv(file, false, 1);
    EXPECT_TRUE(csv.ends_with_newline);
    return csv.codes;
  }
  if (ext == "wav") {
    const WavFile wav = read_wav(file);
    EXPECT_EQ(wav.data_size, wav.codes.size() * 2);
    EXPECT_EQ(wav.riff_size + 8, wav.file_size);
    return wav.codes;
  }
  if (ext == "npy") {
    return read_npy(file).codes; // throws unless the shape matches the data
  }
  return read_raw(file);
}

} // namespace

class StopSignal : public ::testing::TestWithParam<StopCase> {};

// Like the Interrupt test, but for a run without a planned end, for three signals, and with the
// metadata in a file of its own. StopAD returning 0 shows that the session was closed.
TEST_P(StopSignal, AContinuousRunEndsWithCompleteFilesAndNoSession) {
  const StopCase& c = GetParam();
  const std::string dir = scratch_dir();
  const std::string file = dir + "/run." + c.extension, meta = dir + "/run.meta.json";
  const unsigned channels = 3;
  // A block of 768 codes is 256 whole scans of 3 channels, so no block ends inside a scan.
  ToolProcess tool({"acquire", "--continuous", "--channels", std::to_string(channels), "--rate",
                    "10240", "--block", "768", "-o", file, "--meta", meta},
                   "pacing=realtime,waveform=counter");
  ASSERT_TRUE(wait_for_data(file, c.header_bytes));
  std::this_thread::sleep_for(300ms);
  tool.signal(c.signal);
  const ToolResult r = tool.wait();

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_TRUE(contains(r.err, "stopped the session (StopAD)")) << r.err;
  EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
  const std::vector<std::uint16_t> codes = complete_file_codes(file, c.extension);
  EXPECT_GT(codes.size(), 0u);
  EXPECT_EQ(codes.size() % channels, 0u);
  EXPECT_EQ(first_counter_mismatch(codes, 0, channels, kCardChannels), codes.size());

  const Json side = parse_json(read_text(meta));
  EXPECT_TRUE(side["interrupted"].flag);
  EXPECT_EQ(side["stopped_by"].text, c.reason);
  EXPECT_EQ(side["stop_ad"].number, 0); // the session is closed: StopAD succeeded
  EXPECT_EQ(side["samples"].number, static_cast<double>(codes.size()));
  EXPECT_EQ(side["mode"].text, "continuous");
}

// SIGTERM gives 143, which is 128 + 15, and SIGINT 130, which is 128 + 2. SIGHUP is expected to
// share 130, so only `reason` tells these two apart.
INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    ::testing::Values(StopCase{"SigtermWav", SIGTERM, "wav", 44, 143, "SIGTERM"},
                      StopCase{"SigtermCsv", SIGTERM, "csv", 19, 143, "SIGTERM"},
                      StopCase{"SighupNpy", SIGHUP, "npy", 128, 130, "SIGHUP"},
                      StopCase{"SighupRaw", SIGHUP, "raw", 0, 130, "SIGHUP"},
                      StopCase{"SigintNpy", SIGINT, "npy", 128, 130, "SIGINT"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StopSignal, ARunUntilStoppedToAPipeOfNpyIsRefusedBeforeItStarts) {
  // An .npy header cannot be given its length afterwards on a pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string pipe_path = "/dev/fd/" + std::to_string(fds[1]);
  ToolProcess tool({"acquire", "--continuous", "-o", pipe_path, "--format", "npy"}, "pacing=none");
  // Has to come before the read: as long as this process holds a write end, read would wait
  // forever instead of returning 0 at end of file.
  close(fds[1]);
  char byte = 0;
  EXPECT_EQ(read(fds[0], &byte, 1), 0); // nothing written
  close(fds[0]);
  const ToolResult r = tool.wait();
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "cannot seek")) << r.err;
}

TEST(StopSignal, AnNpyStreamCutShortIsAWarningEvenWhenQuiet) {
  // A pipe cannot take the final shape: the header keeps the planned one.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string pipe_path = "/dev/fd/" + std::to_string(fds[1]);
  ToolProcess tool({"acquire", "-q", "--samples", "600000", "--block", "1024", "-o", pipe_path,
                    "--format", "npy", "--codes"},
                   "pacing=realtime");
  close(fds[1]);
  std::string received;
  // Drains the pipe while the tool runs. Otherwise the pipe would fill up and the tool would block
  // in a write. The loop ends when the tool exits, because the parent's write end is already
  // closed.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::this_thread::sleep_for(700ms);
  tool.signal(SIGINT);
  const ToolResult r = tool.wait();
  // The join must come before `received` is read, as the thread appends to it until end of file,
  // and before fds[0] is closed under it.
  reader.join();
  close(fds[0]);

  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_TRUE(contains(r.err, "warning: '" + pipe_path +
                                  "' cannot seek: its .npy header gives "
                                  "600000 scans"))
      << r.err;
  EXPECT_NE(received.find("'shape': (600000, 1)"), std::string::npos);
  // A full stream would be 128 header bytes plus 2 bytes for each of 600000 codes, 1200128 in all.
  // Fewer proves that the run was cut short while the header still states the planned shape.
  EXPECT_LT(received.size(), 128u + 2u * 600000u);
}
