// The library over the simulated card, side by side with what it is measured
// against. Each comparison runs its two sides in alternating rounds
// (A B B A ...), so that drift of the machine between phases falls on both
// alike, and reports the medians and the median of the ratios of the rounds.
//
//   sim_bench [--quick] [--rounds N] [measurement]
//     --quick: fewer rounds, shorter runs; --rounds: rounds of A B B A (15)
//
// Goals (ratio of the medians; see the README's Benchmarks section):
//   GetData(1)      vs the same request and read made directly    <= 1.10
//   GetData(32767)  vs the same request and read made directly    <= 1.01
//   Check_Card during a session vs idle                           <= 1.2
//   Check_Card with 64 cards vs with 1                            <= 1.1
//   memcpy of the blocks vs unpaced GetData(32767), counter       >= 0.5
//   paced streaming at 204.8 kS/s: CPU, % of one core             <= 1
//   RSS growth over 1,000,000 blocks and over 100,000 sessions    <= 1 MB
#include "oxausb.h"
#include "platform/platform.h"
#include "platform/sim/sim_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

bool quick = false;
int failures = 0;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Nanoseconds per call of `op`, over `calls` calls.
double TimePerCall(const std::function<void()>& op, int calls) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    op();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

struct Side {
  std::function<void()> enter; // untimed: brings the state this side runs in
  std::function<void()> op;    // timed
  std::function<void()> leave; // untimed
};

struct Comparison {
  double a = 0, b = 0, ratio = 0;
};

// Rounds of A B B A; each appearance times `calls` calls after a few warm-up calls.
Comparison Compare(const Side& a, const Side& b, int rounds, int calls) {
  std::vector<double> as, bs, ratios;
  auto run = [calls](const Side& side) {
    if (side.enter) {
      side.enter();
    }
    for (int i = 0; i < std::max(1, calls / 20); ++i) {
      side.op();
    }
    const double ns = TimePerCall(side.op, calls);
    if (side.leave) {
      side.leave();
    }
    return ns;
  };
  for (int round = 0; round < rounds; ++round) {
    const double a1 = run(a);
    const double b1 = run(b);
    const double b2 = run(b);
    const double a2 = run(a);
    as.insert(as.end(), {a1, a2});
    bs.insert(bs.end(), {b1, b2});
    ratios.push_back((a1 + a2) / (b1 + b2));
  }
  return {Median(as), Median(bs), Median(ratios)};
}

void Report(const char* what, const char* aName, const char* bName, const Comparison& c,
            const char* goal, bool met) {
  std::printf("%-44s %-8s %10.1f ns  %-8s %10.1f ns  ratio of medians %.3f  goal %s: %s\n", what,
              aName, c.a, bName, c.b, c.a / c.b, goal, met ? "met" : "MISSED");
  std::printf("%-44s   (median of the rounds' ratios %.3f)\n", "", c.ratio);
  std::fflush(stdout);
  failures += met ? 0 : 1;
}

// A clean simulator with `cards` unpaced counter cards; the log stays off,
// as in the tool and the simulated DLL.
void PrepareCards(int cards) {
  oxasim::Reset();
  oxasim::SetCallLogging(false);
  oxasim::SetMessageBoxQuiet(true);
  for (int i = 0; i < cards; ++i) {
    oxasim::CardConfig config;
    config.paced = false;
    config.waveform = oxasim::Waveform::Counter;
    oxasim::AttachCard(config);
  }
}

HANDLE Open(const std::string& path) {
  return platform::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
}

// The sample-read request and the read, made directly on the driver, on handles
// of the card's own.
class DirectReader {
public:
  explicit DirectReader(const std::string& path)
      : pipe_(Open(path + "\\PIPE02")), channel_(Open(path)) {}
  ~DirectReader() {
    platform::CloseHandle(channel_);
    platform::CloseHandle(pipe_);
  }
  DirectReader(const DirectReader&) = delete;
  DirectReader& operator=(const DirectReader&) = delete;

  bool Read(std::uint16_t* samples, std::uint16_t count) {
    const auto bytes = static_cast<std::uint16_t>(2 * count);
    std::uint8_t packet[6] = {
        0,   0, 0, static_cast<std::uint8_t>(bytes & 0xFF), static_cast<std::uint8_t>(bytes >> 8),
        0x81};
    struct {
      std::uint32_t reserved;
      std::uint32_t length;
      std::uintptr_t buffer;
      std::uint32_t selector;
    } request{0, 6, reinterpret_cast<std::uintptr_t>(packet), 0x471};
    DWORD done = 0;
    return platform::DeviceIoControl(channel_, 0x80002010u, &request, sizeof request, nullptr, 0,
                                     &done, nullptr) &&
           platform::ReadFile(pipe_, samples, bytes, &done, nullptr) && done == bytes;
  }

private:
  HANDLE pipe_;
  HANDLE channel_;
};

void GetDataBlock(std::vector<std::uint16_t>& samples, std::uint16_t count) {
  unsigned char status = 0xEE;
  GetData(samples.data(), count, &status);
  if (status != 0) {
    std::fprintf(stderr, "GetData gave %d\n", status);
    std::exit(1);
  }
}

// GetData beside the direct calls, both in one session: the monitor is blocked
// on the reply pipe for both sides, as in any session.
void GetDataVersusDirect(std::uint16_t count, double goal, int rounds, int calls) {
  PrepareCards(1);
  if (StartAD() != 0) {
    std::fprintf(stderr, "StartAD failed\n");
    std::exit(1);
  }
  oxasim::WaitForBlockedReads(1, 5000);
  std::vector<std::uint16_t> samples(count);
  DirectReader direct(oxasim::CardPath(0));
  const Side library{{}, [&] { GetDataBlock(samples, count); }, {}};
  const Side driver{{},
                    [&] {
                      if (!direct.Read(samples.data(), count)) {
                        std::fprintf(stderr, "direct read failed\n");
                        std::exit(1);
                      }
                    },
                    {}};
  const Comparison c = Compare(library, driver, rounds, calls);
  StopAD();
  char what[64];
  std::snprintf(what, sizeof what, "GetData(%u) vs direct request+read", count);
  char goalText[16];
  std::snprintf(goalText, sizeof goalText, "<= %.2f", goal);
  Report(what, "GetData", "direct", c, goalText, c.a / c.b <= goal);
}

void CheckCardDuringSession(int rounds, int calls) {
  PrepareCards(1);
  const Side session{[] {
                       StartAD();
                       oxasim::WaitForBlockedReads(1, 5000);
                     },
                     [] { Check_Card(); }, [] { StopAD(); }};
  const Side idle{{}, [] { Check_Card(); }, {}};
  const Comparison c = Compare(session, idle, rounds, calls);
  Report("Check_Card during a session vs idle", "session", "idle", c, "<= 1.2", c.a / c.b <= 1.2);
}

void CheckCardWithManyCards(int rounds, int calls) {
  const Side many{[] { PrepareCards(64); }, [] { Check_Card(); }, {}};
  const Side one{[] { PrepareCards(1); }, [] { Check_Card(); }, {}};
  const Comparison c = Compare(many, one, rounds, calls);
  Report("Check_Card with 64 cards vs 1", "64 cards", "1 card", c, "<= 1.1", c.a / c.b <= 1.1);
}

// Throughput of unpaced GetData(32767) against a memcpy of the same blocks.
void GetDataVersusMemcpy(int rounds, int calls) {
  PrepareCards(1);
  StartAD();
  oxasim::WaitForBlockedReads(1, 5000);
  constexpr std::uint16_t kCount = 32767;
  std::vector<std::uint16_t> samples(kCount), copy(kCount);
  GetDataBlock(samples, kCount);
  const std::vector<std::uint16_t> block = samples; // the blocks, as the card sent them
  const Side memcpySide{{},
                        [&] {
                          std::memcpy(copy.data(), block.data(), 2u * kCount);
                          asm volatile("" : : "r"(copy.data()) : "memory");
                        },
                        {}};
  const Side library{{}, [&] { GetDataBlock(samples, kCount); }, {}};
  const Comparison c = Compare(memcpySide, library, rounds, calls);
  StopAD();
  Report("memcpy vs unpaced GetData(32767), counter", "memcpy", "GetData", c, ">= 0.5",
         c.a / c.b >= 0.5);
  std::printf("%-44s   GetData %.0f MB/s, memcpy %.0f MB/s\n", "", 65534.0 / c.b * 1e3,
              65534.0 / c.a * 1e3);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

double RssMegabytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// A paced card at 204.8 kS/s (8192000 / 40), read in blocks of 2048 samples
// (10 ms each) for `seconds`: the CPU time of the whole process over that time.
void PacedStreamingCpu(double seconds) {
  oxasim::Reset();
  oxasim::SetCallLogging(false);
  oxasim::SetMessageBoxQuiet(true);
  oxasim::AttachCard();  // paced, sine, as an application gets it
  Set_Card(39, 0, 1, 1); // divisor 40, channel 0, one channel, gain 1
  StartAD();
  std::vector<std::uint16_t> samples(2048);
  GetDataBlock(samples, 2048);
  const double cpu0 = CpuSeconds();
  const long switches0 = ContextSwitches();
  const Clock::time_point start = Clock::now();
  long blocks = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    GetDataBlock(samples, 2048);
    ++blocks;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  const long switches = ContextSwitches() - switches0;
  StopAD();
  const double percent = 100.0 * cpu / wall;
  std::printf("%-44s %.3f %% of one core (%.1f ms CPU in %.2f s, %ld blocks = %.0f S/s, %.0f "
              "context switches/s)  goal <= 1 %%: %s\n",
              "paced streaming at 204.8 kS/s", percent, cpu * 1e3, wall, blocks,
              static_cast<double>(blocks) * 2048 / wall, static_cast<double>(switches) / wall,
              percent <= 1.0 ? "met" : "MISSED");
  failures += percent <= 1.0 ? 0 : 1;
}

// An unpaced loop of GetData(1): how many cores the process keeps busy.
void GetDataLoopCpu(double seconds) {
  PrepareCards(1);
  StartAD();
  oxasim::WaitForBlockedReads(1, 5000);
  std::vector<std::uint16_t> samples(1);
  const double cpu0 = CpuSeconds();
  const long switches0 = ContextSwitches();
  const Clock::time_point start = Clock::now();
  long calls = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    for (int i = 0; i < 1000; ++i) {
      GetDataBlock(samples, 1);
    }
    calls += 1000;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  const long switches = ContextSwitches() - switches0;
  StopAD();
  std::printf("%-44s %.2f cores busy, %.0f context switches/s, %.0f calls/s\n",
              "single-threaded loop of GetData(1)", cpu / wall,
              static_cast<double>(switches) / wall, static_cast<double>(calls) / wall);
}

void RssOverBlocks(long blocks) {
  PrepareCards(1);
  StartAD();
  std::vector<std::uint16_t> samples(32767);
  for (int i = 0; i < 1000; ++i) {
    GetDataBlock(samples, 32767);
  }
  const double before = RssMegabytes();
  for (long i = 0; i < blocks; ++i) {
    GetDataBlock(samples, 32767);
  }
  const double after = RssMegabytes();
  StopAD();
  const double growth = after - before;
  std::printf("%-44s %.3f MB (%.2f -> %.2f MB)  goal <= 1 MB: %s\n",
              ("RSS growth over " + std::to_string(blocks) + " blocks of 32767").c_str(), growth,
              before, after, growth <= 1.0 ? "met" : "MISSED");
  failures += growth <= 1.0 ? 0 : 1;
}

void RssOverSessions(long sessions) {
  PrepareCards(1);
  std::vector<std::uint16_t> samples(64);
  auto session = [&] {
    StartAD();
    GetDataBlock(samples, 64);
    StopAD();
  };
  for (int i = 0; i < 1000; ++i) {
    session();
  }
  const double before = RssMegabytes();
  for (long i = 0; i < sessions; ++i) {
    session();
  }
  const double after = RssMegabytes();
  const double growth = after - before;
  std::printf("%-44s %.3f MB (%.2f -> %.2f MB)  goal <= 1 MB: %s\n",
              ("RSS growth over " + std::to_string(sessions) + " sessions").c_str(), growth, before,
              after, growth <= 1.0 ? "met" : "MISSED");
  failures += growth <= 1.0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  std::string only; // one measurement by the name of its function, e.g. PacedStreamingCpu
  int roundsAsked = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      roundsAsked = std::atoi(argv[++i]);
    } else {
      only = argv[i];
    }
  }
  const int rounds = roundsAsked > 0 ? roundsAsked : quick ? 3 : 15;
  const int scale = quick ? 10 : 1;
  auto run = [&only](const char* name, const std::function<void()>& measure) {
    if (only.empty() || only == name) {
      measure();
    }
  };
  run("GetDataVersusDirect", [&] {
    GetDataVersusDirect(1, 1.10, rounds, 20000 / scale);
    GetDataVersusDirect(32767, 1.01, rounds, 2000 / scale);
  });
  run("CheckCardDuringSession", [&] { CheckCardDuringSession(rounds, 5000 / scale); });
  run("CheckCardWithManyCards", [&] { CheckCardWithManyCards(rounds, 5000 / scale); });
  run("GetDataVersusMemcpy", [&] { GetDataVersusMemcpy(rounds, 2000 / scale); });
  run("GetDataLoopCpu", [&] { GetDataLoopCpu(quick ? 0.5 : 2.0); });
  run("PacedStreamingCpu", [&] { PacedStreamingCpu(quick ? 1.0 : 5.0); });
  run("RssOverBlocks", [&] { RssOverBlocks(quick ? 10000 : 1000000); });
  run("RssOverSessions", [&] { RssOverSessions(quick ? 2000 : 100000); });
  std::printf("%d goal(s) missed\n", failures);
  return 0;
}
