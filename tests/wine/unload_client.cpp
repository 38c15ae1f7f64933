// Loads the simulated OXAUSB.dll, runs a session, stops it and unloads the
// DLL, again and again, in several processes at once: once StopAD has
// returned, no thread may still run in the DLL, or its unloading faults.
//
//   unload_client <path to OXAUSB.dll> <processes> <rounds>
//
// Starts <processes> copies of itself (argument "--child"), each doing
// <rounds> rounds of LoadLibraryA, StartAD, GetData, StopAD, FreeLibrary, and
// waits for them all. Exit code 0 when every child exited with 0 (a fault
// ends a child with its exception code, 0xC0000005 for an access violation).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using StartFn = char (*)();
using StopFn = char (*)();
using GetDataFn = void (*)(unsigned short*, unsigned short, unsigned char*);

template <typename F> F Find(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

int Child(const char* path, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    HMODULE dll = LoadLibraryA(path);
    if (dll == nullptr) {
      std::fprintf(stderr, "round %d: LoadLibraryA failed: %lu\n", round, GetLastError());
      return 1;
    }
    const auto startAD = Find<StartFn>(dll, "?StartAD@@YADXZ");
    const auto stopAD = Find<StopFn>(dll, "?StopAD@@YADXZ");
    const auto getData = Find<GetDataFn>(dll, "?GetData@@YAXPAGGPAE@Z");
    if (startAD == nullptr || stopAD == nullptr || getData == nullptr) {
      std::fprintf(stderr, "round %d: an export is missing\n", round);
      return 1;
    }
    const int started = startAD();
    unsigned short samples[64];
    unsigned char status = 0xEE;
    getData(samples, 64, &status);
    const int stopped = stopAD();
    if (started != 0 || status != 0 || stopped != 0) {
      std::fprintf(stderr, "round %d: StartAD %d, GetData %d, StopAD %d\n", round, started,
                   static_cast<int>(status), stopped);
      return 1;
    }
    if (!FreeLibrary(dll)) {
      std::fprintf(stderr, "round %d: FreeLibrary failed: %lu\n", round, GetLastError());
      return 1;
    }
  }
  return 0;
}

int Parent(const char* path, int processes, const char* rounds) {
  char self[MAX_PATH] = {};
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) {
    std::fprintf(stderr, "GetModuleFileNameA failed: %lu\n", GetLastError());
    return 1;
  }
  std::vector<PROCESS_INFORMATION> children;
  for (int i = 0; i < processes; ++i) {
    std::string command = std::string("\"") + self + "\" \"" + path + "\" --child " + rounds;
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child)) {
      std::fprintf(stderr, "CreateProcessA failed: %lu\n", GetLastError());
      return 1;
    }
    CloseHandle(child.hThread);
    children.push_back(child);
  }
  int failed = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    WaitForSingleObject(children[i].hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(children[i].hProcess, &code);
    CloseHandle(children[i].hProcess);
    std::printf("process %u: exit code 0x%08lX\n", static_cast<unsigned>(i), code);
    failed += code != 0 ? 1 : 0;
  }
  std::printf("%d of %d processes failed\n", failed, processes);
  return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[2], "--child") == 0) {
    return Child(argv[1], std::atoi(argv[3]));
  }
  if (argc != 4 || std::atoi(argv[2]) <= 0 || std::atoi(argv[3]) <= 0) {
    std::fprintf(stderr, "usage: unload_client <OXAUSB.dll> <processes> <rounds>\n");
    return 2;
  }
  return Parent(argv[1], std::atoi(argv[2]), argv[3]);
}
