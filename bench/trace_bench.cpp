// The trace's other figures: the trace's size per second at the card's full
// rate, and the replay of a trace of 1,000,000 blocks against the unpaced
// simulated card, against a memcpy of the same bytes in the cache and
// against a memcpy of as many bytes laid out as in the trace, which a trace
// larger than the cache brings from memory (alternating rounds, medians).
// GetData(32767) with recording on and off, and against the build before the
// trace, is bench/trace_bench.sh with trace_getdata_round.
//
// --count takes blocks of N samples in place of 64: with 32767, the
// library's own cost per call counts for little beside the copy.
//
//   trace_bench [--blocks N] [--rounds N] [--count N]
#include "oxausb.h"
#include "platform/recording/recording.h"
#include "platform/sim/sim_control.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Quiet() {
  oxasim::SetCallLogging(false);
  oxasim::SetMessageBoxQuiet(true);
}

oxasim::CardConfig Card(bool paced) {
  oxasim::CardConfig c;
  c.paced = paced;
  c.waveform = oxasim::Waveform::Counter;
  return c;
}

// GetData `blocks` times over whatever card the simulator has; seconds.
double Stream(unsigned blocks, unsigned short count) {
  std::vector<unsigned short> samples(count);
  if (StartAD() != 0) {
    std::fprintf(stderr, "StartAD failed\n");
    std::exit(1);
  }
  const Clock::time_point start = Clock::now();
  for (unsigned i = 0; i < blocks; ++i) {
    unsigned char status = 0xEE;
    GetData(samples.data(), count, &status);
    if (status != 0 && status != 102) {
      std::fprintf(stderr, "GetData gave %d at block %u\n", status, i);
      std::exit(1);
    }
  }
  const double seconds = Seconds(start);
  StopAD();
  oxasim::WaitForThreadsToEnd(10000);
  return seconds;
}

} // namespace

int main(int argc, char** argv) {
  unsigned blocks = 1000000;
  int rounds = 5;
  unsigned short count = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--blocks") == 0) {
      blocks = std::max(1u, static_cast<unsigned>(std::atoi(argv[i + 1])));
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--count") == 0) {
      count = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    }
  }
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("oxausb-trace-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);

  // The trace's size per second at 204800 samples per second (first word 39),
  // GetData(32767) as fast as the card fills it.
  {
    oxasim::Reset();
    Quiet();
    oxasim::AttachCard(Card(true));
    const std::string path = dir + "/full-rate.trace";
    platform::recording::Start(path);
    Set_Card(39, 0, 1, 1);
    const double seconds = Stream(13, 32767); // about 2 s
    platform::recording::Stop();
    const auto bytes = static_cast<double>(std::filesystem::file_size(path));
    std::printf("trace at 204800 samples/s, GetData(32767): %.0f bytes/s over %.2f s "
                "(samples alone: 409600 bytes/s)\n",
                bytes / seconds, seconds);
  }

  // A trace of `blocks` blocks of `count` samples, then its replay against
  // the unpaced card and the two copies of the same bytes, in alternating
  // rounds.
  const std::string path = dir + "/blocks.trace";
  std::size_t stride = 0; // the trace's bytes per block
  {
    oxasim::Reset();
    Quiet();
    oxasim::AttachCard(Card(false));
    platform::recording::Start(path);
    const double seconds = Stream(blocks, count);
    platform::recording::Stop();
    const std::uintmax_t size = std::filesystem::file_size(path);
    std::printf("recorded %u blocks of %u samples in %.2f s: %.1f MB\n", blocks, count, seconds,
                static_cast<double>(size) / 1e6);
    stride = std::max<std::size_t>(static_cast<std::size_t>(size / blocks), count * 2u);
  }
  // The copy's two sides 2 KB apart modulo 4 KB: two vectors of a block's
  // size each land 16 bytes apart modulo 4 KB, where this machine's memcpy
  // (rep movsb) copies 64 KB fifteen times slower than elsewhere.
  const std::size_t apart = (count + 2047u) / 2048u * 2048u + 1024u; // in samples
  std::vector<unsigned short> copyRoom(apart + count);
  unsigned short* source = copyRoom.data();
  unsigned short* target = copyRoom.data() + apart;
  // The blocks as the replay finds them: `stride` apart in a buffer of the
  // trace's size, out of the cache once the trace is larger than it.
  std::vector<unsigned char> spread(stride * (blocks - 1) + count * 2u);
  for (std::size_t i = 0; i < spread.size(); ++i) {
    spread[i] = static_cast<unsigned char>(i);
  }
  std::vector<unsigned short> spreadTarget(count);
  std::vector<double> replay, unpaced, copy, spreadCopy;
  for (int round = 0; round < 2 * rounds; ++round) {
    const bool replayFirst = round % 4 == 0 || round % 4 == 3; // A B B A
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == replayFirst) {
        oxasim::Reset();
        Quiet();
        if (!oxasim::StartReplay(path)) {
          return 1;
        }
        replay.push_back(Stream(blocks, count));
      } else {
        oxasim::Reset();
        Quiet();
        oxasim::AttachCard(Card(false));
        unpaced.push_back(Stream(blocks, count));
      }
    }
    const Clock::time_point start = Clock::now();
    for (unsigned i = 0; i < blocks; ++i) {
      source[i % count] = static_cast<unsigned short>(i);
      std::memcpy(target, source, count * 2u);
      asm volatile("" : : "r"(target) : "memory");
    }
    copy.push_back(Seconds(start));
    const Clock::time_point spreadStart = Clock::now();
    for (unsigned i = 0; i < blocks; ++i) {
      std::memcpy(spreadTarget.data(), spread.data() + i * stride, count * 2u);
      asm volatile("" : : "r"(spreadTarget.data()) : "memory");
    }
    spreadCopy.push_back(Seconds(spreadStart));
  }
  const double r = Median(replay), u = Median(unpaced), c = Median(copy), m = Median(spreadCopy);
  std::printf("%u blocks of %u samples, medians of %zu rounds: replay %.3f s, unpaced card %.3f s, "
              "memcpy %.3f s, memcpy from the trace's layout %.3f s\n",
              blocks, count, replay.size(), r, u, c, m);
  std::printf("replay speed / unpaced card: %.3f; replay speed / memcpy: %.4f; "
              "replay speed / memcpy from the trace's layout: %.3f\n",
              u / r, c / r, m / r);
  std::filesystem::remove_all(dir);
  return 0;
}
