// Drives the simulated OXAUSB.dll through one of the card's paths that
// OXAUSB_SIM_CARD selects, as an application developer would rehearse it, and
// checks the codes that the functions give.
//
//   card_paths_client <path to OXAUSB.dll> <path>
//
// <path> and the OXAUSB_SIM_CARD setting it goes with (CMakeLists.txt):
//   stop_silent     stop=silent        the card never confirms the stop: StopAD 6
//   status_i        status=I           the monitor's message comes and goes; the session goes on
//   identity_fails  fail=identity      Check_Card 259
//   channel_fails   fail=channel       Check_Card 258, Set_Card 3, StartAD 3, StopAD 3
//   status_after    status=L@4         no 102 before block 4; one 102 with block 4 or 5
//   removal         remove_after=3     three blocks, then GetData 4, StopAD 2, Check_Card 257
// Exit code 0 when every check passed.
#include "client_checks.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

void oxatest::WriteLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

namespace {

using oxatest::ExpectEq;

constexpr unsigned short kBlock = 256;

template <typename F> void Bind(F& target, HMODULE dll, const char* name) {
  target = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

bool Load(HMODULE dll, oxatest::Api& api) {
  Bind(api.Check_Card, dll, "?Check_Card@@YAHXZ");
  Bind(api.GetData, dll, "?GetData@@YAXPAGGPAE@Z");
  Bind(api.GetDataOnce, dll, "?GetDataOnce@@YAXPAGGPAE@Z");
  Bind(api.Get_CARDTYPEINFO, dll, "?Get_CARDTYPEINFO@@YAXPAUCardStruct@@@Z");
  Bind(api.Get_CARD_PARA, dll, "?Get_CARD_PARA@@YAXPAN@Z");
  Bind(api.Set_Card, dll, "?Set_Card@@YADGIII@Z");
  Bind(api.StartAD, dll, "?StartAD@@YADXZ");
  Bind(api.StopAD, dll, "?StopAD@@YADXZ");
  return api.Check_Card && api.GetData && api.GetDataOnce && api.Get_CARDTYPEINFO &&
         api.Get_CARD_PARA && api.Set_Card && api.StartAD && api.StopAD;
}

int Block(const oxatest::Api& api) {
  static unsigned short samples[kBlock];
  unsigned char status = 0xEE;
  api.GetData(samples, kBlock, &status);
  return status;
}

// Check_Card, a set-up of one channel at gain 1 and 10240 Hz, and StartAD.
void Begin(const oxatest::Api& api) {
  ExpectEq("Check_Card", api.Check_Card(), 0);
  ExpectEq("Set_Card", static_cast<int>(api.Set_Card(799, 0, 1, 1)), 0);
  ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
}

void StopSilent(const oxatest::Api& api) {
  Begin(api);
  for (int i = 0; i < 3; ++i) {
    ExpectEq("GetData", Block(api), 0);
  }
  ExpectEq("StopAD (no J)", static_cast<int>(api.StopAD()), 6);
  ExpectEq("StartAD after the stop", static_cast<int>(api.StartAD()), 0);
  ExpectEq("StopAD of the second session", static_cast<int>(api.StopAD()), 6);
}

void StatusI(const oxatest::Api& api) {
  Begin(api);
  for (int i = 0; i < 5; ++i) {
    ExpectEq("GetData", Block(api), 0);
  }
  Sleep(100); // the monitor has read "I" and shown its message by now
  ExpectEq("GetData after the message", Block(api), 0);
  ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
}

void IdentityFails(const oxatest::Api& api) {
  ExpectEq("Check_Card", api.Check_Card(), 259);
  double calibration = 0;
  api.Get_CARD_PARA(&calibration);
  oxatest::Expect(calibration == 1.0, oxatest::Line() << "Get_CARD_PARA " << calibration);
}

void ChannelFails(const oxatest::Api& api) {
  ExpectEq("Check_Card", api.Check_Card(), 258);
  ExpectEq("Set_Card", static_cast<int>(api.Set_Card(799, 0, 1, 1)), 3);
  unsigned short samples[16];
  unsigned char status = 0xEE;
  api.GetDataOnce(samples, 16, &status);
  ExpectEq("GetDataOnce", static_cast<int>(status), 3);
  ExpectEq("StartAD", static_cast<int>(api.StartAD()), 3);
  ExpectEq("StartAD again (the session exists)", static_cast<int>(api.StartAD()), 6);
  ExpectEq("GetData", Block(api), 4);
  ExpectEq("StopAD", static_cast<int>(api.StopAD()), 3);
}

void StatusAfter(const oxatest::Api& api) {
  Begin(api);
  for (int i = 1; i <= 3; ++i) {
    ExpectEq("GetData before block 4", Block(api), 0);
  }
  const int fourth = Block(api);
  Sleep(100); // the monitor has read "L" by now
  const int fifth = Block(api);
  oxatest::Expect((fourth == 102) != (fifth == 102) && fourth + fifth == 102,
                  oxatest::Line() << "blocks 4 and 5 gave " << fourth << " and " << fifth);
  ExpectEq("GetData after the 102", Block(api), 0);
  ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
}

void Removal(const oxatest::Api& api) {
  Begin(api);
  for (int i = 0; i < 3; ++i) {
    ExpectEq("GetData before the removal", Block(api), 0);
  }
  ExpectEq("GetData after the removal", Block(api), 4);
  ExpectEq("StopAD", static_cast<int>(api.StopAD()), 2);
  ExpectEq("Check_Card", api.Check_Card(), 257);
}

struct Path {
  const char* name;
  void (*run)(const oxatest::Api&);
};
constexpr Path kPaths[] = {
    {"stop_silent", StopSilent},       {"status_i", StatusI},
    {"identity_fails", IdentityFails}, {"channel_fails", ChannelFails},
    {"status_after", StatusAfter},     {"removal", Removal},
};

} // namespace

int main(int argc, char** argv) {
  const Path* path = nullptr;
  for (const Path& p : kPaths) {
    if (argc == 3 && std::strcmp(argv[2], p.name) == 0) {
      path = &p;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: card_paths_client <OXAUSB.dll> <path>\n");
    return 2;
  }
  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == nullptr) {
    std::fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", argv[1], GetLastError());
    return 1;
  }
  oxatest::Api api = {};
  if (!Load(dll, api)) {
    std::fprintf(stderr, "an export is missing\n");
    return 1;
  }
  oxatest::WriteLine(path->name);
  path->run(api);
  oxatest::Expect(FreeLibrary(dll) != 0, oxatest::Line() << "FreeLibrary failed");
  return oxatest::Summary();
}
