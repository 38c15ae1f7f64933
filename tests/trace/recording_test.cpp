// Recording: what a session leaves in the trace, refusals, and a trace cut or
// damaged anywhere.
#include "oxausb.h"
#include "platform/recording/recording.h"
#include "sim_fixture.h"
#include "trace/trace_reader.h"
#include "trace_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

using oxatrace::Kind;
using oxatrace::Record;
using oxatrace::Target;

// Each test gets a fresh simulation and a recording already running into its own file. The
// recording starts after the simulation is set up and stops before it is torn down, so it covers
// just the calls of the test.
class RecordingTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    path_ = scratch_.file("session.trace");
    ASSERT_TRUE(platform::recording::Start(path_));
  }
  void TearDown() override {
    // After Finish() this is the second stop, so stopping a recording that has already ended must
    // do no harm.
    platform::recording::Stop();
    SimTest::TearDown();
  }

  // Stops recording and reads the file.
  oxatrace::Trace Finish() {
    platform::recording::Stop();
    return oxatrace::ReadTraceFile(path_);
  }

  ScratchDir scratch_;
  std::string path_;
};

// Returns the matching records in file order as pointers into trace.records; the trace must
// outlive them and its records must not be moved.
std::vector<const Record*> Select(const oxatrace::Trace& trace, Kind kind, Target target) {
  std::vector<const Record*> found;
  for (const Record& r : trace.records) {
    if (r.kind == kind && r.target == target) {
      found.push_back(&r);
    }
  }
  return found;
}

TEST_F(RecordingTest, ASessionIsRecordedCallForCall) {
  ASSERT_EQ(Set_Card(799, 0, 1, 1), 0);
  ASSERT_EQ(StartAD(), 0);
  std::vector<std::vector<unsigned short>> blocks;
  // From the smallest block to 32767 samples, whose 65534 bytes just fit the 16-bit length of a
  // read request.
  for (const unsigned short count : {std::uint16_t{1}, std::uint16_t{100}, std::uint16_t{32767}}) {
    std::vector<unsigned short> samples(count);
    // A value other than 0 beforehand, so a status that GetData never sets fails the check.
    unsigned char status = 0xEE;
    GetData(samples.data(), count, &status);
    ASSERT_EQ(status, 0);
    blocks.push_back(samples);
  }
  ASSERT_EQ(StopAD(), 0);
  const oxatrace::Trace trace = Finish();
  ASSERT_TRUE(trace.complete()) << trace.problem;
  EXPECT_EQ(trace.header->variant, oxatrace::Variant::Linux);
  EXPECT_EQ(trace.header->pointerBits, sizeof(void*) * 8);
  EXPECT_FALSE(trace.header->libraryVersion.empty());

  // The frames in order: set-up, start, stop.
  std::string frames;
  for (const Record* r : Select(trace, Kind::Write, Target::CommandPipe)) {
    ASSERT_TRUE(r->ok());
    // Only the first byte of each write is taken; it tells the frames apart.
    frames += static_cast<char>(r->in[0]);
  }
  EXPECT_EQ(frames, "234");
  // Each block as GetData returned it, after its sample-read request.
  const auto reads = Select(trace, Kind::Read, Target::DataPipe);
  ASSERT_EQ(reads.size(), blocks.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i]->arg0, blocks[i].size() * 2);
    ASSERT_EQ(reads[i]->out.size(), blocks[i].size() * 2);
    EXPECT_EQ(std::memcmp(reads[i]->out.data(), blocks[i].data(), reads[i]->out.size()), 0);
  }
  std::vector<unsigned> requested;
  for (const Record* r : Select(trace, Kind::Control, Target::Channel)) {
    // Other control calls go to the same target, so the code and the six-byte length pick out the
    // read requests. Bytes 3 and 4 hold the number of bytes, low byte first: 100 samples give 200,
    // stored as C8 00.
    if (r->arg0 == oxatrace::kControlWriteCode && r->aux.size() == 6) {
      requested.push_back(static_cast<unsigned>(r->aux[3] | r->aux[4] << 8));
    }
  }
  EXPECT_EQ(requested, (std::vector<unsigned>{2, 200, 65534}));
  // The monitor, a thread of its own, read the stop's "J".
  const auto replies = Select(trace, Kind::Read, Target::ReplyPipe);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back()->out[0], 'J');
  EXPECT_NE(replies.back()->threadOrdinal, reads.front()->threadOrdinal);
  // Every file opened was closed, and the times run forward per thread.
  std::map<std::uint64_t, int> open;
  // Start times are compared within one thread only; a thread not seen before starts from 0, the
  // map's default.
  std::map<std::uint32_t, std::uint64_t> lastStart;
  for (const Record& r : trace.records) {
    if (r.kind == Kind::Open && r.ok()) {
      // A successful open has its handle in result, a close in handle. Counting instead of storing
      // a flag lets a handle value be used again after its close.
      ++open[r.result];
    } else if (r.kind == Kind::Close && r.ok()) {
      --open[r.handle];
    }
    EXPECT_GE(r.startNs, lastStart[r.threadOrdinal]) << "record " << r.index;
    lastStart[r.threadOrdinal] = r.startNs;
  }
  for (const auto& [handle, count] : open) {
    EXPECT_EQ(count, 0) << "handle " << handle;
  }
}

TEST_F(RecordingTest, FailuresCarryTheirErrorAndDiscoveryItsPath) {
  // Makes an opening of the command pipe fail. Set_Card reports it as 2, and the later
  // Get_CARD_PARA opens the pipe successfully, so the trace holds a failed and a good opening in
  // that order.
  oxasim::InjectFault(
      {oxasim::Op::CreateFileA, "PIPE01", std::nullopt, std::nullopt, 0, 1, ERROR_ACCESS_DENIED});
  EXPECT_EQ(Set_Card(799, 0, 1, 1), 2);
  double calibration = 0;
  Get_CARD_PARA(&calibration);
  const oxatrace::Trace trace = Finish();
  ASSERT_TRUE(trace.complete());
  const auto opens = Select(trace, Kind::Open, Target::CommandPipe);
  ASSERT_GE(opens.size(), 2u);
  EXPECT_FALSE(opens[0]->ok());
  EXPECT_EQ(opens[0]->error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(opens[1]->ok());
  const std::string path = oxasim::CardPath(card_);
  bool pathSeen = false;
  for (const Record* r : Select(trace, Kind::GetInterfaceDetail, Target::None)) {
    // Compares the full length of the recorded bytes, so the path must come without a terminator.
    // One matching record among several is enough.
    pathSeen |= std::string(r->out.begin(), r->out.end()) == path;
  }
  EXPECT_TRUE(pathSeen);
  // The calibration text is the reply read after the "C" frame.
  const auto replies = Select(trace, Kind::Read, Target::ReplyPipe);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(std::string(replies.back()->out.begin(), replies.back()->out.end()), "1.0235");
}

// The writer thread writes on its own (the format promises within a second):
// a process that is killed, and so never stops the recording, leaves the
// records of its calls. The wait's bound is generous, for a loaded machine.
TEST_F(RecordingTest, RecordsReachTheFileWithoutStopOrFlush) {
  ASSERT_EQ(Set_Card(799, 0, 1, 1), 0);
  ASSERT_EQ(StartAD(), 0);
  std::vector<unsigned short> samples(32767);
  unsigned char status = 0xEE;
  GetData(samples.data(), 32767, &status);
  ASSERT_EQ(status, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  oxatrace::Trace trace = oxatrace::ReadTraceFile(path_);
  // Reads the whole file again every 50 ms while the recording still runs, and ends as soon as a
  // data read appears. The test neither stops nor flushes, so only the writer thread can have put
  // it there.
  while (Select(trace, Kind::Read, Target::DataPipe).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    trace = oxatrace::ReadTraceFile(path_);
  }
  // The file is still being written, yet what is in it must parse as whole records.
  ASSERT_TRUE(trace.complete()) << trace.problem;
  const auto reads = Select(trace, Kind::Read, Target::DataPipe);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back()->out.size(), 32767u * 2);
  EXPECT_EQ(std::memcmp(reads.back()->out.data(), samples.data(), 32767u * 2), 0);
  ASSERT_EQ(StopAD(), 0);
}

// Megabytes of blocks go to the file in chunks, while other threads flush
// what has gathered at the same time: every block arrives, once, in the order
// of its calls, with the samples that GetData returned.
TEST_F(RecordingTest, ChunksAndFlushesKeepTheOrderOfTheCalls) {
  ASSERT_EQ(Set_Card(799, 0, 1, 1), 0);
  ASSERT_EQ(StartAD(), 0);
  std::atomic<bool> streaming{true};
  // Flushes about every 200 microseconds, so flushes fall between and during the recording of
  // blocks.
  std::thread flusher([&] {
    while (streaming) {
      platform::recording::Flush();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Each block is 65534 bytes, so 120 of them make 7864080.
  constexpr int kBlocks = 120; // about eight megabytes
  std::vector<unsigned short> samples(32767);
  std::vector<std::uint32_t> firsts; // each block's first two samples
  for (int i = 0; i < kBlocks; ++i) {
    unsigned char status = 0xEE;
    GetData(samples.data(), static_cast<unsigned short>(samples.size()), &status);
    ASSERT_EQ(status, 0);
    // Four bytes stand for each block instead of a copy of all of it. The first sample forms the
    // low half, which matches LoadLe32 on the recorded little-endian bytes.
    firsts.push_back(samples[0] | static_cast<std::uint32_t>(samples[1]) << 16);
  }
  streaming = false;
  flusher.join();
  ASSERT_EQ(StopAD(), 0);
  const oxatrace::Trace trace = Finish();
  ASSERT_TRUE(trace.complete()) << trace.problem;
  const auto reads = Select(trace, Kind::Read, Target::DataPipe);
  ASSERT_EQ(reads.size(), firsts.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_EQ(reads[i]->out.size(), samples.size() * 2) << "block " << i;
    EXPECT_EQ(oxatrace::LoadLe32(reads[i]->out.data()), firsts[i]) << "block " << i;
  }
  // The buffer still holds the last block, so this one can be compared in full.
  EXPECT_EQ(std::memcmp(reads.back()->out.data(), samples.data(), samples.size() * 2), 0);
  std::map<std::uint32_t, std::uint64_t> lastStart;
  for (const Record& r : trace.records) {
    EXPECT_GE(r.startNs, lastStart[r.threadOrdinal]) << "record " << r.index;
    lastStart[r.threadOrdinal] = r.startNs;
  }
}

// The checksum's fast paths (carry-less multiplication from 64 bytes on,
// the copy that checksums as it goes) against the definition, bit by bit: at
// every length around the paths' steps, at every alignment, continued from a
// checksum and split anywhere.
TEST(TraceChecksum, FastPathsGiveTheDefinitionsCrc) {
  // Works bit by bit with the reflected CRC-32 polynomial. Inverting on entry and on return lets
  // an earlier result be passed in as crc to continue over the next bytes.
  const auto reference = [](const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) {
        crc = (crc & 1u) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
      }
    }
    return ~crc;
  };
  const std::string check = "123456789";
  // The well-known check value of CRC-32, which ties the function to the standard and not just to
  // the reference above.
  EXPECT_EQ(oxatrace::Crc32(check.data(), check.size()), 0xCBF43926u);
  // A fixed seed, so a failure comes back with the same bytes, starts and splits.
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(70000);
  for (std::uint8_t& b : bytes) {
    b = static_cast<std::uint8_t>(random());
  }
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 600; ++n) {
    lengths.push_back(n);
  }
  // The largest length, 69984, plus the largest offset, 15, stays within the 70000 bytes.
  for (const std::size_t n : {1023u, 1024u, 1025u, 4099u, 65534u, 65620u, 69999u - 15u}) {
    lengths.push_back(n);
  }
  std::vector<std::uint8_t> copy(bytes.size() + 32);
  for (const std::size_t n : lengths) {
    for (const std::size_t offset : {0u, 1u, 3u, 8u, 15u}) {
      const std::uint8_t* p = bytes.data() + offset;
      const auto start = static_cast<std::uint32_t>(random());
      const std::uint32_t expected = reference(p, n, start);
      ASSERT_EQ(oxatrace::Crc32(p, n, start), expected) << n << " bytes at " << offset;
      // The fill marks the bytes around the copy: if one directly before or after it changes, the
      // copy wrote outside its range.
      std::fill(copy.begin(), copy.end(), std::uint8_t{0xA5});
      // Gives the target another alignment than the source for most offsets: 1 goes to 15, 3 to
      // 13. It is at least 1, so there is a byte before the copy to check.
      const std::size_t to = 16 - offset;
      ASSERT_EQ(oxatrace::CopyCrc32(copy.data() + to, p, n, start), expected)
          << n << " bytes at " << offset;
      ASSERT_TRUE(std::equal(p, p + n, copy.begin() + static_cast<std::ptrdiff_t>(to)));
      ASSERT_EQ(copy[to - 1], 0xA5);
      ASSERT_EQ(copy[to + n], 0xA5) << "written beyond " << n << " bytes";
      // Zero bytes are handled apart because a remainder by 0 is undefined. Otherwise the split
      // lies in 0 to n - 1, and the first part may be empty.
      const std::size_t split = n == 0 ? 0 : random() % n;
      ASSERT_EQ(oxatrace::Crc32(p + split, n - split, oxatrace::Crc32(p, split, start)), expected);
    }
  }
}

TEST(RecordingRefusal, RelativeOrUncreatablePathsAreRefusedWithOneLine) {
  ScratchDir scratch;
  for (const std::string& path :
       {std::string("relative.trace"), scratch.file("missing-folder/x.trace")}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::recording::Start(path)) << path;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Exactly one line that names the path: neither silence nor a second message.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    // A refused start leaves no recording active and no file behind.
    EXPECT_FALSE(platform::recording::Active());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A short trace recorded once for the damage tests: a session with a few
// blocks and a stop.
class DamagedTraceTest : public RecordingTest {
protected:
  // Builds on the parent's set-up, which has already started the recording, and ends it here, so
  // the tests work on bytes in memory. More than 20 records are required to give the cuts and
  // changes enough places to fall.
  void SetUp() override {
    RecordingTest::SetUp();
    ASSERT_EQ(StartAD(), 0);
    std::vector<unsigned short> samples(64);
    for (int i = 0; i < 3; ++i) {
      unsigned char status = 0xEE;
      GetData(samples.data(), 64, &status);
    }
    StopAD();
    whole_ = Finish();
    ASSERT_TRUE(whole_.complete());
    ASSERT_GT(whole_.records.size(), 20u);
  }
  oxatrace::Trace whole_;
};

// Checks that cut holds exactly the first count records of whole. The size is asserted first,
// because the loop indexes both vectors up to count.
void ExpectPrefix(const oxatrace::Trace& cut, const oxatrace::Trace& whole, std::size_t count) {
  ASSERT_EQ(cut.records.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(cut.records[i].offset, whole.records[i].offset);
    EXPECT_EQ(cut.records[i].kind, whole.records[i].kind);
    EXPECT_TRUE(std::equal(cut.records[i].out.begin(), cut.records[i].out.end(),
                           whole.records[i].out.begin(), whole.records[i].out.end()));
  }
}

TEST_F(DamagedTraceTest, ACutAtEveryRecordBoundaryOrInsideARecordReadsUpToIt) {
  const std::vector<std::uint8_t>& bytes = whole_.bytes;
  std::mt19937 random(7);
  // Runs one step past the last record; there the boundary is the end of the file, so the uncut
  // trace is parsed too. At i = 0 only the header remains.
  for (std::size_t i = 0; i <= whole_.records.size(); ++i) {
    const std::size_t boundary =
        i < whole_.records.size() ? whole_.records[i].offset : bytes.size();
    const oxatrace::Trace atBoundary = oxatrace::ParseTrace(
        {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(boundary)});
    // A file that ends between two records is a valid, shorter trace, so such a cut is not
    // reported as damage.
    EXPECT_TRUE(atBoundary.complete()) << "cut at " << boundary;
    ExpectPrefix(atBoundary, whole_, i);
    if (i == whole_.records.size()) {
      break;
    }
    // Somewhere inside record i: the records before it, and its offset named.
    const std::size_t end =
        i + 1 < whole_.records.size() ? whole_.records[i + 1].offset : bytes.size();
    // Picks a cut that leaves at least one byte of record i and lacks at least one. For a record
    // from 100 to 140 the result is 101 to 139.
    const std::size_t inside = boundary + 1 + random() % (end - boundary - 1);
    const oxatrace::Trace cut =
        oxatrace::ParseTrace({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(inside)});
    ASSERT_TRUE(cut.badOffset.has_value()) << "cut at " << inside;
    // The offset named is the start of the broken record, not the place of the cut.
    EXPECT_EQ(*cut.badOffset, boundary);
    ExpectPrefix(cut, whole_, i);
  }
}

TEST_F(DamagedTraceTest, AChangedByteStopsTheReadingAtItsRecord) {
  std::mt19937 random(11);
  const std::size_t headerSize = whole_.records.front().offset;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> bytes = whole_.bytes;
    const std::size_t at = random() % bytes.size();
    // The XOR value is 1 to 255, never 0, so the byte always changes.
    bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u + random() % 255u));
    const oxatrace::Trace damaged = oxatrace::ParseTrace(bytes);
    ASSERT_TRUE(damaged.badOffset.has_value()) << "byte " << at;
    // Without a sound header nothing can be read, so damage there is reported at offset 0 and no
    // header is returned.
    if (at < headerSize) {
      EXPECT_EQ(*damaged.badOffset, 0u);
      EXPECT_FALSE(damaged.header.has_value());
      continue;
    }
    // The record holding the byte is where the reading stops.
    std::size_t holder = 0;
    // Finds the last record that starts at or before the byte. With records at 100, 140 and 200,
    // byte 150 belongs to record 1, so the reading stops at 140 and keeps one record.
    while (holder + 1 < whole_.records.size() && whole_.records[holder + 1].offset <= at) {
      ++holder;
    }
    EXPECT_EQ(*damaged.badOffset, whole_.records[holder].offset) << "byte " << at;
    ExpectPrefix(damaged, whole_, holder);
  }
}

TEST(TraceReader, RefusesWhatIsNoTrace) {
  // Nothing at all, bytes without the opening letters, and the right letters with only two bytes
  // after them; each must be refused at offset 0 with a problem text.
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(100, 0),
        std::vector<std::uint8_t>{'O', 'X', 'A', 'T', 'R', 'A', 'C', 'E', 9, 0}}) {
    const oxatrace::Trace trace = oxatrace::ParseTrace(bytes);
    EXPECT_FALSE(trace.header.has_value());
    EXPECT_EQ(trace.badOffset, std::optional<std::uint64_t>(0));
    EXPECT_FALSE(trace.problem.empty());
  }
}

} // namespace
