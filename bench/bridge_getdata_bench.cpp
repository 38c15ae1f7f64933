// GetData's cost per call in this process, for one side of the bridge
// benchmark (bench/bridge_bench.sh runs the sides in alternating rounds):
//
//   bridge_getdata_bench <OXAUSB.dll> <calls per batch> <batches> [counts, default 1,32767]
//
// Built for 32 bits (the 32-bit DLL in-process) and for x64 (the x64 DLL,
// through the bridge). Against the unpaced simulated card, it starts a
// session, warms up, then prints for each block size the median over the
// batches of the time per call: "<samples> <ns per call>".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using GetDataFn = void (*)(unsigned short int*, unsigned short int, unsigned char*);
using SessionFn = char (*)();

// The loaded DLL, freed on every way out.
class Library {
public:
  explicit Library(const char* path) : module_(LoadLibraryA(path)) {}
  ~Library() {
    if (module_ != nullptr) {
      FreeLibrary(module_);
    }
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  HMODULE get() const { return module_; }

private:
  HMODULE module_;
};

template <typename F> F Find(HMODULE dll, WORD ordinal) {
  return reinterpret_cast<F>(
      reinterpret_cast<void (*)()>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))));
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bridge_getdata_bench <OXAUSB.dll> <calls per batch> <batches> "
                         "[counts, default 1,32767]\n");
    return 2;
  }
  std::vector<unsigned short> counts;
  for (const char* at = argc == 5 ? argv[4] : "1,32767"; *at != '\0';) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(at, &end, 10);
    if (end == at || count == 0 || count > 32767 || (*end != ',' && *end != '\0')) {
      std::fprintf(stderr, "counts: 1 to 32767, separated by commas\n");
      return 2;
    }
    counts.push_back(static_cast<unsigned short>(count));
    at = *end == ',' ? end + 1 : end;
  }
  const int calls = std::atoi(argv[2]);
  const int batches = std::atoi(argv[3]);
  const Library library(argv[1]);
  const HMODULE dll = library.get();
  if (dll == nullptr || calls <= 0 || batches <= 0) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  // Ordinals: 2 GetData, 7 StartAD, 8 StopAD (the same on both targets).
  const auto getData = Find<GetDataFn>(dll, 2);
  const auto startAD = Find<SessionFn>(dll, 7);
  const auto stopAD = Find<SessionFn>(dll, 8);
  if (getData == nullptr || startAD == nullptr || stopAD == nullptr || startAD() != 0) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }
  std::vector<unsigned short> samples(32767);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  int failures = 0;
  for (unsigned short count : counts) {
    unsigned char status = 0;
    for (int i = 0; i < calls; ++i) { // warm-up
      getData(samples.data(), count, &status);
      failures += status != 0;
    }
    std::vector<double> perCall;
    for (int b = 0; b < batches; ++b) {
      LARGE_INTEGER start, end;
      QueryPerformanceCounter(&start);
      for (int i = 0; i < calls; ++i) {
        getData(samples.data(), count, &status);
        failures += status != 0;
      }
      QueryPerformanceCounter(&end);
      perCall.push_back(1e9 * static_cast<double>(end.QuadPart - start.QuadPart) /
                        static_cast<double>(frequency.QuadPart) / calls);
    }
    std::sort(perCall.begin(), perCall.end());
    std::printf("%u %.0f\n", static_cast<unsigned>(count), perCall[perCall.size() / 2]);
  }
  stopAD();
  if (failures != 0) {
    std::fprintf(stderr, "%d GetData calls failed\n", failures);
    return 1;
  }
  return 0;
}
