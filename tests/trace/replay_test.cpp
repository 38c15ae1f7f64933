// Replay in the simulated card: a session recorded over one card and played
// back gives the same transcript, call for call; a trace cut or a session that
// goes another way gives the recorded answers up to that point and a removed
// card's after it, with one message; nothing hangs.
#include "oxausb.h"
#include "platform/recording/recording.h"
#include "platform/sim/sim_control.h"
#include "session_transcript.h"
#include "trace/trace_reader.h"
#include "trace_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

const oxatest::Api kApi = {&Check_Card,    &GetData,  &GetDataOnce, &Get_CARDTYPEINFO,
                           &Get_CARD_PARA, &Set_Card, &StartAD,     &StopAD};

struct Scenario {
  const char* name;
  std::function<void(oxasim::CardConfig&)> card; // null: no card at all
  // Which GetData reports an "L" as 102 is a race between the monitor and the
  // application that the trace does not record (the flag is set and read
  // between platform calls): the replay may report it with another block.
  bool overflowMayMove = false;
};

// GetData's 102 written as 0, for the scenarios where its block may move.
std::vector<std::string> WithoutOverflowReports(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    const std::size_t at = line.find(": 102,");
    if (line.rfind("GetData ", 0) == 0 && at != std::string::npos) {
      line.replace(at, 6, ": 0,");
    }
  }
  return lines;
}

oxasim::CardConfig Counter() {
  oxasim::CardConfig c;
  c.paced = false;
  c.waveform = oxasim::Waveform::Counter;
  return c;
}

void Quiet() {
  oxasim::SetCallLogging(false);
  oxasim::SetMessageBoxQuiet(true);
}

void ExpectClean() {
  ASSERT_TRUE(oxasim::WaitForThreadsToEnd(10000)) << "a simulated thread still runs";
  const oxasim::HandleCounts open = oxasim::OpenHandles();
  EXPECT_EQ(open.files + open.events + open.threads + open.setupSets, 0) << "handles left open";
}

struct SessionRun {
  std::vector<std::string> transcript;
  std::vector<std::string> messages;
};

// `recordsAfter` (when given) gets, for each line, how many records the trace
// held once the line's calls had returned.
SessionRun Record(const Scenario& scenario, const std::string& path,
                  const oxatest::SessionPlan& plan,
                  std::vector<std::size_t>* recordsAfter = nullptr) {
  oxasim::Reset();
  Quiet();
  if (scenario.card) {
    oxasim::CardConfig config = Counter();
    scenario.card(config);
    oxasim::AttachCard(config);
  }
  EXPECT_TRUE(platform::recording::Start(path));
  const std::function<void()> count = [&] {
    if (recordsAfter != nullptr) {
      platform::recording::Flush();
      recordsAfter->push_back(oxatrace::ReadTraceFile(path).records.size());
    }
  };
  SessionRun run{oxatest::RunSession(kApi, plan, count), {}};
  EXPECT_TRUE(oxasim::WaitForThreadsToEnd(10000));
  platform::recording::Stop();
  run.messages = oxasim::Messages();
  ExpectClean();
  return run;
}

SessionRun Replay(const std::string& path, const oxatest::SessionPlan& plan) {
  oxasim::Reset();
  Quiet();
  EXPECT_TRUE(oxasim::StartReplay(path));
  SessionRun run{oxatest::RunSession(kApi, plan), {}};
  run.messages = oxasim::Messages();
  ExpectClean();
  return run;
}

class ReplayScenario : public ::testing::TestWithParam<Scenario> {
protected:
  void TearDown() override { oxasim::Reset(); }
  ScratchDir scratch_;
};

TEST_P(ReplayScenario, GivesTheRecordedSessionCallForCall) {
  const std::string path = scratch_.file("card.trace");
  const oxatest::SessionPlan plan;
  const SessionRun recorded = Record(GetParam(), path, plan);
  const SessionRun replayed = Replay(path, plan);
  if (GetParam().overflowMayMove) {
    EXPECT_EQ(WithoutOverflowReports(replayed.transcript),
              WithoutOverflowReports(recorded.transcript));
  } else {
    EXPECT_EQ(replayed.transcript, recorded.transcript);
  }
  EXPECT_EQ(replayed.messages, recorded.messages);
  EXPECT_FALSE(oxasim::ReplayDiverged());
}

const Scenario kScenarios[] = {
    {"default", [](oxasim::CardConfig&) {}},
    {"status_H", [](oxasim::CardConfig& c) { c.runStatus = 'H'; }},
    {"status_I", [](oxasim::CardConfig& c) { c.runStatus = 'I'; }},
    {"status_J", [](oxasim::CardConfig& c) { c.runStatus = 'J', c.runStatusAfterBlocks = 2; }},
    {"status_K", [](oxasim::CardConfig& c) { c.runStatus = 'K', c.runStatusAfterBlocks = 3; }},
    {"status_L", [](oxasim::CardConfig& c) { c.runStatus = 'L', c.runStatusAfterBlocks = 2; },
     true},
    {"fifo_overflow",
     [](oxasim::CardConfig& c) {
       c.paced = true; // 8192000 / 800 samples a second into 64 samples: overflows at once
       c.fifoSamples = 64;
     },
     true},
    {"removal", [](oxasim::CardConfig& c) { c.removeAfterBlocks = 4; }},
    {"stop_never_confirmed", [](oxasim::CardConfig& c) { c.confirmsStop = false; }},
    {"channel_fails", [](oxasim::CardConfig& c) { c.channelOpenable = false; }},
    {"identity_fails", [](oxasim::CardConfig& c) { c.identityReadable = false; }},
    {"absent", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cards, ReplayScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                           return std::string(p.param.name);
                         });

class ReplayDivergence : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = scratch_.file("card.trace");
    recorded_ = Record(kScenarios[0], path_, plan_, &recordsAfter_);
  }
  void TearDown() override { oxasim::Reset(); }

  // Replays with `plan`; the transcript and what was said on standard error.
  std::pair<SessionRun, std::string> ReplayCapturing(const std::string& path,
                                                     const oxatest::SessionPlan& plan) {
    ::testing::internal::CaptureStderr();
    SessionRun run = Replay(path, plan);
    return {run, ::testing::internal::GetCapturedStderr()};
  }

  ScratchDir scratch_;
  std::string path_;
  oxatest::SessionPlan plan_;
  SessionRun recorded_;
  std::vector<std::size_t> recordsAfter_;
};

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(ReplayDivergence, ADifferentSetUpGetsTheMessageAndARemovedCard) {
  oxatest::SessionPlan other = plan_;
  other.firstWord = 399;
  const auto [run, err] = ReplayCapturing(path_, other);
  EXPECT_TRUE(oxasim::ReplayDiverged());
  EXPECT_EQ(CountOf(err, "diverged at record "), 1u) << err;
  EXPECT_NE(err.find("WriteFile PIPE01"), std::string::npos) << err;
  // Everything before Set_Card as recorded; from it on, a card that is gone.
  ASSERT_EQ(run.transcript.size(), recorded_.transcript.size());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.transcript[i], recorded_.transcript[i]);
  }
  EXPECT_EQ(run.transcript[3], "Set_Card 5");
  EXPECT_EQ(run.transcript.back(), "Check_Card 257");
}

TEST_F(ReplayDivergence, MoreBlocksThanRecordedGetARemovedCardAfterTheLast) {
  oxatest::SessionPlan more = plan_;
  more.blocks = plan_.blocks + 2;
  const auto [run, err] = ReplayCapturing(path_, more);
  EXPECT_TRUE(oxasim::ReplayDiverged());
  EXPECT_EQ(CountOf(err, "diverged at record "), 1u) << err;
  const std::size_t firstBlock = 6;
  for (std::size_t i = 0; i < firstBlock + plan_.blocks; ++i) {
    EXPECT_EQ(run.transcript[i], recorded_.transcript[i]);
  }
  EXPECT_EQ(run.transcript[firstBlock + plan_.blocks].rfind("GetData 6: 4,", 0), 0u)
      << run.transcript[firstBlock + plan_.blocks];
  EXPECT_EQ(run.transcript.back(), "Check_Card 257");
}

TEST_F(ReplayDivergence, ATraceCutAtAnyRecordReplaysUpToTheCut) {
  const oxatrace::Trace whole = oxatrace::ReadTraceFile(path_);
  ASSERT_TRUE(whole.complete());
  ASSERT_EQ(recordsAfter_.size(), recorded_.transcript.size());
  const std::size_t startAD = 5; // the lines before it come from one thread
  ASSERT_EQ(recorded_.transcript[startAD], "StartAD 0");
  const std::string cutPath = scratch_.file("cut.trace");
  // Every 12th record boundary and the last three: each cut is a whole replay,
  // which costs StopAD's 3 s bound once the card is gone. (The reader is
  // tried at every boundary in recording_test.cpp.)
  for (std::size_t k = 0; k <= whole.records.size();
       k += k + 12 + 3 <= whole.records.size() ? std::size_t{12} : std::size_t{1}) {
    const std::size_t end = k < whole.records.size() ? whole.records[k].offset : whole.bytes.size();
    WriteBytes(cutPath,
               {whole.bytes.begin(), whole.bytes.begin() + static_cast<std::ptrdiff_t>(end)});
    ::testing::internal::CaptureStderr();
    const SessionRun run = Replay(cutPath, plan_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(run.transcript.size(), recorded_.transcript.size());
    // Each call whose records all lie before the cut gives what it gave.
    for (std::size_t i = 0; i < startAD && recordsAfter_[i] <= k; ++i) {
      EXPECT_EQ(run.transcript[i], recorded_.transcript[i]) << "cut at record " << k;
    }
    bool cutMatters = false;
    for (std::size_t i = k; i < whole.records.size(); ++i) {
      const oxatrace::Kind kind = whole.records[i].kind;
      cutMatters |= kind != oxatrace::Kind::Close && kind != oxatrace::Kind::DestroyInfoList;
    }
    EXPECT_EQ(oxasim::ReplayDiverged(), cutMatters) << "cut at record " << k;
    EXPECT_EQ(CountOf(err, "diverged at"), cutMatters ? 1u : 0u) << err;
    if (!cutMatters) {
      EXPECT_EQ(run.transcript, recorded_.transcript) << "cut at record " << k;
    }
  }
}

// The replay holds the bytes it read: a trace cut or recorded anew under it
// (a recording truncates its file as it starts) does not reach the answers,
// as it would through a mapping of the file.
TEST_F(ReplayDivergence, ATraceCutWhileItIsReplayedChangesNoAnswer) {
  const std::string path = scratch_.file("moving.trace");
  const std::vector<std::uint8_t> bytes = FileBytes(path_);
  for (const std::size_t left : {std::size_t{0}, bytes.size() / 2}) {
    WriteBytes(path, bytes);
    oxasim::Reset();
    Quiet();
    ASSERT_TRUE(oxasim::StartReplay(path));
    std::filesystem::resize_file(path, left);
    const SessionRun run{oxatest::RunSession(kApi, plan_), {}};
    EXPECT_EQ(run.transcript, recorded_.transcript) << "cut to " << left << " bytes";
    EXPECT_FALSE(oxasim::ReplayDiverged());
    ExpectClean();
  }
}

TEST(ReplayStart, RefusesWhatIsNoTrace) {
  ScratchDir scratch;
  WriteBytes(scratch.file("junk"), {1, 2, 3});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(oxasim::StartReplay(scratch.file("junk")));
  EXPECT_FALSE(oxasim::StartReplay(scratch.file("missing")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "cannot be replayed"), 2u) << err;
  oxasim::Reset();
}

} // namespace

namespace {

// The recording can mark a transfer's handle unknown when another thread's
// close of the same handle value lands just after the open that reused it:
// every transfer written so here still replays, its target taken from the
// handle's open.
TEST_F(ReplayDivergence, TransfersOnHandlesMarkedUnknownReplayAsTheirOpens) {
  oxatrace::Trace trace = oxatrace::ReadTraceFile(path_);
  ASSERT_TRUE(trace.complete());
  std::vector<std::uint8_t> bytes = trace.bytes;
  std::size_t marked = 0;
  for (const oxatrace::Record& r : trace.records) {
    const bool transfer = r.kind == oxatrace::Kind::Read || r.kind == oxatrace::Kind::Write ||
                          r.kind == oxatrace::Kind::Control;
    if (!transfer || r.target == oxatrace::Target::Unknown) {
      continue;
    }
    std::uint8_t* at = bytes.data() + r.offset;
    const std::uint32_t payload = oxatrace::LoadLe32(at);
    at[5] = static_cast<std::uint8_t>(oxatrace::Target::Unknown);
    oxatrace::StoreLe32(at + 4 + payload, oxatrace::Crc32(at, 4 + payload));
    ++marked;
  }
  ASSERT_GT(marked, 0u);
  const std::string unknownPath = scratch_.file("unknown.trace");
  WriteBytes(unknownPath, bytes);
  const auto [run, err] = ReplayCapturing(unknownPath, plan_);
  EXPECT_EQ(run.transcript, recorded_.transcript);
  EXPECT_FALSE(oxasim::ReplayDiverged()) << err;
}

} // namespace

#include "platform/platform.h"
#include "transport/discovery.h"

#include <thread>

namespace {

// Every operation begins with a discovery, so two threads that open
// different pipes make the same first calls, and which of them calls first
// is up to the scheduler (StartAD's own thread and the monitor it starts).
// The replay must follow each thread by what it opens, whichever order the
// recording and the replay ran them in.

// One thread's operation: open `pipe`, write `frame` (when given), close.
void OpenAndWrite(const char* pipe, const char* frame) {
  std::thread([&] {
    const HANDLE h = OpenCardPipe(pipe);
    ASSERT_NE(h, NoHandle()) << pipe;
    if (frame != nullptr) {
      DWORD written = 0;
      EXPECT_TRUE(platform::WriteFile(h, frame, 2, &written, nullptr));
      EXPECT_EQ(written, 2u);
    }
    platform::CloseHandle(h);
  }).join();
}

class ReplayThreadsAlike : public ::testing::Test {
protected:
  void SetUp() override {
    oxasim::Reset();
    Quiet();
    oxasim::AttachCard(Counter());
    path_ = scratch_.file("opens.trace");
    ASSERT_TRUE(platform::recording::Start(path_));
    OpenAndWrite(CommandPipeName, "3"); // thread 1 of the trace
    OpenAndWrite(ReplyPipeName, nullptr);
    platform::recording::Stop();
    oxasim::Reset();
    Quiet();
  }
  void TearDown() override { oxasim::Reset(); }
  ScratchDir scratch_;
  std::string path_;
};

TEST_F(ReplayThreadsAlike, FollowEachThreadByWhatItOpensInEitherOrder) {
  for (const bool recordedOrder : {true, false}) {
    ASSERT_TRUE(oxasim::StartReplay(path_));
    ::testing::internal::CaptureStderr();
    if (recordedOrder) {
      OpenAndWrite(CommandPipeName, "3");
      OpenAndWrite(ReplyPipeName, nullptr);
    } else {
      OpenAndWrite(ReplyPipeName, nullptr); // ties first to the trace's first thread
      OpenAndWrite(CommandPipeName, "3");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(oxasim::ReplayDiverged()) << (recordedOrder ? "recorded order: " : "") << err;
    EXPECT_EQ(err, "");
    ExpectClean();
    oxasim::Reset();
    Quiet();
  }
}

TEST_F(ReplayThreadsAlike, AnOpenThatNoThreadMakesStillDiverges) {
  ASSERT_TRUE(oxasim::StartReplay(path_));
  ::testing::internal::CaptureStderr();
  std::thread([] {
    const HANDLE h = OpenCardPipe(DataPipeName);
    EXPECT_EQ(h, NoHandle()); // the card is gone from the divergence on
  }).join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(oxasim::ReplayDiverged());
  EXPECT_EQ(CountOf(err, "diverged at record "), 1u) << err;
  EXPECT_NE(err.find("(CreateFileA PIPE01 of thread 1"), std::string::npos) << err;
  EXPECT_NE(err.find("the application asks CreateFileA PIPE02"), std::string::npos) << err;
  ExpectClean();
}

// A session that starts with StartAD: its first calls, and the monitor's,
// are both a discovery.
std::vector<std::string> StartFirstSession() {
  std::vector<std::string> t;
  t.push_back("StartAD " + std::to_string(StartAD()));
  std::vector<unsigned short> samples(256);
  for (int i = 0; i < 4; ++i) {
    unsigned char status = 0xEE;
    GetData(samples.data(), 256, &status);
    t.push_back("GetData " + std::to_string(status) + " " +
                std::to_string(oxatest::Digest(samples.data(), samples.size() * 2)));
  }
  t.push_back("StopAD " + std::to_string(StopAD()));
  EXPECT_TRUE(oxasim::WaitForThreadsToEnd(10000));
  return t;
}

// The trace with one thread's records up to and including its first open of
// `pipe` moved before all others, as when that thread was the first to call.
std::vector<std::uint8_t> WithFirstAt(const oxatrace::Trace& trace, oxatrace::Target pipe) {
  const oxatrace::Record* open = nullptr;
  for (const oxatrace::Record& r : trace.records) {
    if (r.kind == oxatrace::Kind::Open && r.target == pipe) {
      open = &r;
      break;
    }
  }
  EXPECT_NE(open, nullptr);
  if (open == nullptr) {
    return trace.bytes;
  }
  auto bytesOf = [&](const oxatrace::Record& r) {
    const std::size_t end =
        r.index + 1 < trace.records.size() ? trace.records[r.index + 1].offset : trace.bytes.size();
    return std::vector<std::uint8_t>(trace.bytes.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                     trace.bytes.begin() + static_cast<std::ptrdiff_t>(end));
  };
  std::vector<std::uint8_t> moved(trace.bytes.begin(),
                                  trace.bytes.begin() +
                                      static_cast<std::ptrdiff_t>(trace.records[0].offset));
  std::vector<std::uint8_t> rest;
  for (const oxatrace::Record& r : trace.records) {
    const std::vector<std::uint8_t> bytes = bytesOf(r);
    const bool early = r.threadOrdinal == open->threadOrdinal && r.index <= open->index;
    (early ? moved : rest).insert((early ? moved : rest).end(), bytes.begin(), bytes.end());
  }
  moved.insert(moved.end(), rest.begin(), rest.end());
  return moved;
}

TEST(ReplayStartFirst, ReplaysWhicheverOfStartADAndTheMonitorCalledFirst) {
  ScratchDir scratch;
  const std::string path = scratch.file("start.trace");
  oxasim::Reset();
  Quiet();
  oxasim::AttachCard(Counter());
  ASSERT_TRUE(platform::recording::Start(path));
  const std::vector<std::string> recorded = StartFirstSession();
  platform::recording::Stop();
  ExpectClean();
  const oxatrace::Trace trace = oxatrace::ReadTraceFile(path);
  ASSERT_TRUE(trace.complete());
  // Both orders, whichever the recording had: StartAD's discovery before the
  // monitor's, and the monitor's before StartAD's.
  const std::pair<const char*, oxatrace::Target> orders[] = {
      {"start frame first", oxatrace::Target::CommandPipe},
      {"monitor first", oxatrace::Target::ReplyPipe}};
  for (const auto& [name, first] : orders) {
    const std::string edited = scratch.file(std::string(name) + ".trace");
    WriteBytes(edited, WithFirstAt(trace, first));
    ASSERT_TRUE(oxatrace::ReadTraceFile(edited).complete());
    for (int round = 0; round < 5; ++round) {
      oxasim::Reset();
      Quiet();
      ASSERT_TRUE(oxasim::StartReplay(edited));
      ::testing::internal::CaptureStderr();
      const std::vector<std::string> replayed = StartFirstSession();
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(replayed, recorded) << name << ", round " << round << ": " << err;
      EXPECT_FALSE(oxasim::ReplayDiverged()) << name << ": " << err;
      ExpectClean();
    }
  }
  oxasim::Reset();
}

} // namespace
