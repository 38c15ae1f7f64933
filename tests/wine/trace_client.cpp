// A Win32 application's session over OXAUSB.dll, written down call by call on
// standard output (tests/trace/session_transcript.h). Run once with
// OXAUSB_TRACE set (recording) and once with OXAUSB_SIM_CARD=replay=... by
// trace_replay.sh, which compares the two.
//
//   trace_client <path to OXAUSB.dll>
#include "session_transcript.h"

#include <windows.h>

#include <cstdio>

void oxatest::WriteLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trace_client <OXAUSB.dll>\n");
    return 2;
  }
  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  FARPROC procs[8];
  for (int ordinal = 1; ordinal <= 8; ++ordinal) {
    procs[ordinal - 1] = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
  }
  oxatest::Api api{};
  oxatest::BindInOrdinalOrder(api, procs);
  for (const std::string& line : oxatest::RunSession(api, oxatest::SessionPlan{})) {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  FreeLibrary(dll);
  return 0;
}
