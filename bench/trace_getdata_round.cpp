// One round of GetData(32767) on the unpaced counter card: prints the mean
// nanoseconds per call. Built from this tree and, by
// bench/trace_bench.sh, from the tree before the trace existed, so it uses
// only the public header and the simulator's controls. Recording is on when
// OXAUSB_TRACE is set. `sine` takes the sine card (whose samples cost more to
// make) in place of the counter.
//
//   trace_getdata_round [CALLS [sine]]
#include "oxausb.h"
#include "platform/sim/sim_control.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 4000;
  oxasim::Reset();
  oxasim::SetCallLogging(false);
  oxasim::SetMessageBoxQuiet(true);
  oxasim::CardConfig config;
  config.paced = false;
  const bool sine = argc > 2 && std::string_view(argv[2]) == "sine";
  config.waveform = sine ? oxasim::Waveform::Sine : oxasim::Waveform::Counter;
  oxasim::AttachCard(config);
  constexpr unsigned short kCount = 32767;
  std::vector<unsigned short> samples(kCount);
  if (StartAD() != 0) {
    std::fprintf(stderr, "StartAD failed\n");
    return 1;
  }
  oxasim::WaitForBlockedReads(1, 5000);
  // The mean over the calls after the first 500 (which warm up), not a
  // median of batches: with recording on, calls run at the copy's speed until
  // the writer falls behind and then wait for it, and only the mean shows
  // what a stream of calls costs.
  auto getData = [&] {
    unsigned char status = 0xEE;
    GetData(samples.data(), kCount, &status);
    if (status != 0) {
      std::fprintf(stderr, "GetData gave %d\n", status);
      std::exit(1);
    }
  };
  for (int i = 0; i < 500; ++i) {
    getData();
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    getData();
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  StopAD();
  std::printf("%.1f\n", ns / calls);
  return 0;
}
