// The floor that bench/tool_bench.py measures `oxausb acquire` against: the
// same session (Check_Card, Set_Card, StartAD, GetData blocks, StopAD) with
// nothing done to the samples. The card is whatever OXAUSB_SIM_CARD sets up.
//
// usage: tool_bare_loop FIRST_WORD BLOCK SAMPLES
#include "oxausb.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tool_bare_loop FIRST_WORD BLOCK SAMPLES\n");
    return 2;
  }
  const auto first_word = static_cast<unsigned short>(std::strtoul(argv[1], nullptr, 10));
  const unsigned long block = std::strtoul(argv[2], nullptr, 10);
  const unsigned long long total = std::strtoull(argv[3], nullptr, 10);
  if (block < 1 || block > 32767) {
    std::fprintf(stderr, "tool_bare_loop: BLOCK is 1 to 32767\n");
    return 2;
  }
  if (Check_Card() != 0 || Set_Card(first_word, 0, 1, 1) != 0 || StartAD() != 0) {
    std::fprintf(stderr, "tool_bare_loop: the simulated card did not start\n");
    return 1;
  }
  std::vector<unsigned short> samples(block);
  unsigned char status = 0;
  for (unsigned long long done = 0; done < total && (status == 0 || status == 102);) {
    const auto count = static_cast<unsigned short>(total - done < block ? total - done : block);
    GetData(samples.data(), count, &status);
    done += count;
  }
  const int stop = StopAD();
  return status == 0 && stop == 0 ? 0 : 1;
}
