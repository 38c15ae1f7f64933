// The processor time of a GetData loop on a paced card, for one side of
// bench/bridge_cpu_bench.sh (which runs the two sides in alternating rounds):
//
//   bridge_cpu_bench <OXAUSB.dll> <block in ms> <seconds>
//
// Built for 32 bits (the 32-bit DLL in-process) and for x64 (the x64 DLL,
// through the bridge). At 204800 samples per second it reads blocks of the
// given length for the given time after a warm-up, and prints
// "<block ms> <this process> <the bridge> <the Wine server>": the processor
// time of each as a share of one processor over the loop's wall time (the
// bridge's is 0 in a 32-bit process, which has none). Runs under Wine only.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using GetDataFn = void (*)(unsigned short int*, unsigned short int, unsigned char*);
using SessionFn = char (*)();
using SetCardFn = char (*)(unsigned short int, unsigned int, unsigned int, unsigned int);

template <typename F> F Find(HMODULE dll, WORD ordinal) {
  return reinterpret_cast<F>(
      reinterpret_cast<void (*)()>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))));
}

// Wine keeps the processor time that Windows reports in 10 ms steps; the
// kernel's own per-thread figures (/proc/<pid>/task/<tid>/schedstat, in ns)
// are read instead, through Wine's Z: drive.
std::string ReadText(const std::string& path) {
  std::string text;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return text;
  }
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  CloseHandle(file);
  return text;
}

// Processor time of all threads of the Linux process `pid`, in seconds.
double LinuxProcessorTime(const std::string& pid) {
  if (pid.empty()) {
    return 0.0;
  }
  const std::string tasks = "Z:\\proc\\" + pid + "\\task\\";
  WIN32_FIND_DATAA found = {};
  HANDLE search = FindFirstFileA((tasks + "*").c_str(), &found);
  double total = 0.0;
  if (search == INVALID_HANDLE_VALUE) {
    return total;
  }
  do {
    if (found.cFileName[0] >= '0' && found.cFileName[0] <= '9') {
      total += std::atof(ReadText(tasks + found.cFileName + "\\schedstat").c_str()) / 1e9;
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return total;
}

// The Linux process ids of this program, of the bridge that it started and
// of this Wine prefix's server (/proc/self would be the server, which opens
// files for Wine): the bridge names our Windows process id on its command
// line; this program and the server run with our WINEPREFIX (one program of
// this kind at a time in a prefix).
void FindProcesses(std::string& self, std::string& bridge, std::string& server) {
  char prefix[1024] = {};
  GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof(prefix));
  const std::string clientPid = "--client-pid" + std::string(1, '\0') +
                                std::to_string(GetCurrentProcessId()) + std::string(1, '\0');
  const std::string prefixItem = "WINEPREFIX=" + std::string(prefix) + std::string(1, '\0');
  WIN32_FIND_DATAA found = {};
  HANDLE search = FindFirstFileA("Z:\\proc\\*", &found);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    const std::string pid = found.cFileName;
    if (pid.empty() || pid[0] < '0' || pid[0] > '9') {
      continue;
    }
    const std::string dir = "Z:\\proc\\" + pid + "\\";
    const std::string commandLine = ReadText(dir + "cmdline");
    if (commandLine.find("oxausb-bridge.exe") != std::string::npos &&
        commandLine.find(clientPid) != std::string::npos) {
      bridge = pid;
    } else if (ReadText(dir + "environ").find(prefixItem) != std::string::npos) {
      if (commandLine.find("wineserver") != std::string::npos) {
        server = pid;
      } else if (commandLine.find("bridge_cpu_bench") != std::string::npos &&
                 commandLine.find("wine-run") == std::string::npos &&
                 commandLine.find("timeout") == std::string::npos) {
        self = pid;
      }
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bridge_cpu_bench <OXAUSB.dll> <block ms> <seconds>\n");
    return 2;
  }
  const int blockMs = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == nullptr || blockMs <= 0 || blockMs > 150 || seconds <= 0) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  // Ordinals: 2 GetData, 6 Set_Card, 7 StartAD, 8 StopAD (the same on both targets).
  const auto getData = Find<GetDataFn>(dll, 2);
  const auto setCard = Find<SetCardFn>(dll, 6);
  const auto startAD = Find<SessionFn>(dll, 7);
  const auto stopAD = Find<SessionFn>(dll, 8);
  // 8192000 / (39 + 1) = 204800 samples per second, one channel, gain 1.
  if (getData == nullptr || setCard == nullptr || startAD == nullptr || stopAD == nullptr ||
      setCard(39, 0, 1, 1) != 0 || startAD() != 0) {
    std::fprintf(stderr, "no session\n");
    FreeLibrary(dll);
    return 1;
  }
  const auto count = static_cast<unsigned short>(blockMs * 2048 / 10);
  std::vector<unsigned short> samples(count);
  unsigned char status = 0;
  int failures = 0;
  for (int i = 0; i < 20; ++i) { // warm-up
    getData(samples.data(), count, &status);
  }
  std::string self, bridge, server;
  FindProcesses(self, bridge, server);
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  const double selfBefore = LinuxProcessorTime(self);
  const double bridgeBefore = LinuxProcessorTime(bridge);
  const double serverBefore = LinuxProcessorTime(server);
  QueryPerformanceCounter(&start);
  double wall = 0.0;
  do {
    getData(samples.data(), count, &status);
    failures += status != 0;
    QueryPerformanceCounter(&now);
    wall = static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  } while (wall < seconds);
  const double inSelf = (LinuxProcessorTime(self) - selfBefore) / wall;
  const double inBridge = (LinuxProcessorTime(bridge) - bridgeBefore) / wall;
  const double inServer = (LinuxProcessorTime(server) - serverBefore) / wall;
  stopAD();
  FreeLibrary(dll);
  std::printf("%d %.4f %.4f %.4f\n", blockMs, inSelf, inBridge, inServer);
  if (failures != 0) {
    std::fprintf(stderr, "%d GetData calls failed\n", failures);
    return 1;
  }
  return 0;
}
