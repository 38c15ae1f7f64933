// The C++ side of bench/python_read_bench.py inside the Python process: GetData in a loop
// into the benchmark's own numpy array, in the session that the package started. It links
// liboxausb.so.1 by name, so the loader gives it the copy that the package has loaded.
#include "oxausb.h"

#include <chrono>

extern "C" long long python_read_here(unsigned short* block, unsigned short samples, long calls,
                                      unsigned char* status);

// Nanoseconds for `calls` GetData calls (fewer when one reports a status other than 0).
extern "C" __attribute__((visibility("default"))) long long
python_read_here(unsigned short* block, unsigned short samples, long calls, unsigned char* status) {
  *status = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls && *status == 0; ++i) {
    GetData(block, samples, status);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

extern "C" void python_read_nothing(unsigned short* block, unsigned short samples,
                                    unsigned char* status);

// GetData's signature doing nothing: bench/python_floor_bench.py's cheapest ctypes call.
extern "C" __attribute__((visibility("default"))) void
python_read_nothing(unsigned short*, unsigned short, unsigned char*) {}
