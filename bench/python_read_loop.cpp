// The C++ side of bench/python_read_bench.py: GetData of one block size in a loop, timed
// here, over the same liboxausb.so that the Python side loads. The card is whatever
// OXAUSB_SIM_CARD sets up (the benchmark asks for the unpaced counter card).
//
// Reads commands from standard input, one per line: a number N runs N GetData calls and
// prints the nanoseconds they took; "q" ends the session and the program.
#include "oxausb.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32767;
  if (count < 1 || count > 32767) {
    std::fprintf(stderr, "usage: python_read_loop [samples 1-32767]\n");
    return 2;
  }
  const auto samples = static_cast<unsigned short>(count);
  if (Check_Card() != 0 || Set_Card(79, 0, 1, 1) != 0 || StartAD() != 0) {
    std::fprintf(stderr, "python_read_loop: the simulated card did not start\n");
    return 1;
  }
  std::vector<unsigned short> block(samples);
  std::string line;
  int result = 0;
  while (std::getline(std::cin, line) && line != "q") {
    const long calls = std::strtol(line.c_str(), nullptr, 10);
    unsigned char status = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls && status == 0; ++i) {
      GetData(block.data(), samples, &status);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (status != 0) {
      std::fprintf(stderr, "python_read_loop: GetData gave %u\n", status);
      result = 1;
      break;
    }
    std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() << std::endl;
  }
  StopAD();
  return result;
}
