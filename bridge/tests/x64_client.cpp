// A 64-bit program that loads the x64 OXAUSB.dll at run time and drives the
// simulated card through it and the bridge.
//
//   x64_client <check> <path to the x64 OXAUSB.dll>
//   x64_client squatter <pipe name>      (the other process of "squat")
//
//   exports     the eight x64 names and ordinals, the version resource, then
//               the same checks as a 32-bit client of the simulated card
//   counter     counter waveform: GetDataOnce and a session checked sample by
//               sample, Check_Card from a second thread during the session
//   overflow    a paced card with a small FIFO: 102 after the overflow, then 0
//   message     the "K" message reaches this process's standard error
//   kill        the bridge killed during a session: no hang, then a new
//               bridge (no session there) and a session that works
//   kill-blocked  Check_Card beside a GetData blocked in the bridge, then the
//               bridge killed under that GetData: it returns 4 at once
//   kill-idle   the bridge killed between calls before each of the eight
//               functions, and under four threads: each call served by a new one
//   squat       another process makes an instance of the bridge's pipe name
//               during a session: the session goes on, every call is served
//   no-bridge   a bridge that cannot load its DLL: every function gives what
//               the library gives with no card
//   other-version N  beside a test build of the bridge that announces version
//               N (0: none, as before versions): every function as with no
//               card, GetData of a long block too, at once; one line on
//               standard error names both versions and the bridge's path
//   old-client N  the bridge started as by an x64 DLL that announces version
//               N (0: none, as before the version): its Hello is refused with
//               the bridge's version, the bridge ends by itself, and says why
//               on standard error for N = 0 only
//   cycles N    N times load, session, unload: no bridge left behind
// Exit code 0 when every check passed.
#include "bridge/protocol.h"
#include "client_checks.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

void oxatest::WriteLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

namespace {

using oxatest::Expect;
using oxatest::ExpectEq;
using oxatest::Line;

struct Export {
  const char* decorated;
  WORD ordinal;
};
constexpr Export kExports[] = {
    {"?Check_Card@@YAHXZ", 1},
    {"?GetData@@YAXPEAGGPEAE@Z", 2},
    {"?GetDataOnce@@YAXPEAGGPEAE@Z", 3},
    {"?Get_CARDTYPEINFO@@YAXPEAUCardStruct@@@Z", 4},
    {"?Get_CARD_PARA@@YAXPEAN@Z", 5},
    {"?Set_Card@@YADGIII@Z", 6},
    {"?StartAD@@YADXZ", 7},
    {"?StopAD@@YADXZ", 8},
};
// Names the x64 DLL must not export: the 32-bit names and g++'s.
constexpr const char* kForeignNames[] = {
    "?Check_Card@@YAHXZ@", "?GetData@@YAXPAGGPAE@Z", "?Get_CARDTYPEINFO@@YAXPAUCardStruct@@@Z",
    "_Z10Check_Cardv",     "_Z7GetDataPttPh",        "DllMain"};

// Binds the eight functions by name (or by ordinal), checking that both give
// the same address.
bool LookUp(HMODULE dll, oxatest::Api& api, bool byOrdinal) {
  FARPROC procs[8] = {};
  for (unsigned int i = 0; i < 8; ++i) {
    const FARPROC byName = GetProcAddress(dll, kExports[i].decorated);
    const FARPROC atOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(kExports[i].ordinal));
    Expect(byName != nullptr, Line() << kExports[i].decorated << " not exported");
    Expect(byName == atOrdinal, Line() << kExports[i].decorated << " is not at ordinal "
                                       << unsigned{kExports[i].ordinal});
    procs[i] = byOrdinal ? atOrdinal : byName;
    if (procs[i] == nullptr) {
      return false;
    }
  }
  Expect(GetProcAddress(dll, MAKEINTRESOURCEA(9)) == nullptr, Line() << "ordinal 9 is exported");
  for (const char* name : kForeignNames) {
    Expect(GetProcAddress(dll, name) == nullptr, Line() << name << " is exported");
  }
  oxatest::BindInOrdinalOrder(api, procs);
  return true;
}

void CheckVersionResource(const char* path) {
  oxatest::WriteLine("version resource");
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  std::vector<unsigned char> data(size);
  if (size == 0 || !GetFileVersionInfoA(path, 0, size, data.data())) {
    Expect(false, Line() << "no version resource");
    return;
  }
  wchar_t* value = nullptr;
  UINT chars = 0;
  const bool found = VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                                    reinterpret_cast<void**>(&value), &chars) &&
                     value != nullptr;
  Expect(found && std::wcsstr(value, L"x64") != nullptr && std::wcsstr(value, L"OXAUSB") != nullptr,
         Line() << "FileDescription does not name the x64 OXAUSB library");
}

// The bridges that this process has started and that still run.
std::vector<DWORD> RunningBridges() {
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    Expect(false, Line() << "no process snapshot");
    return found;
  }
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        _wcsicmp(entry.szExeFile, L"oxausb-bridge.exe") == 0) {
      found.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return found;
}

// Counter waveform: sample k of a run is on channel (first + k mod n) mod 16.
unsigned short CounterSample(unsigned int first, unsigned int channels, unsigned long long k) {
  const unsigned int channel = (first + static_cast<unsigned int>(k % channels)) % 16;
  return static_cast<unsigned short>(((channel & 0x1F) << 11) | (k & 0x7FF));
}

// Compares a block with the counter run from sample k; reports the first
// sample that differs.
void ExpectCounterBlock(const char* what, const std::vector<unsigned short>& block,
                        unsigned int first, unsigned int channels, unsigned long long k) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    const unsigned short expected = CounterSample(first, channels, k + i);
    if (block[i] != expected) {
      Expect(false, Line() << what << ": sample " << static_cast<unsigned int>(i) << " is "
                           << unsigned{block[i]} << ", expected " << unsigned{expected});
      return;
    }
  }
}

void CheckCounter(const oxatest::Api& api) {
  constexpr unsigned int kFirst = 3, kChannels = 5;
  oxatest::WriteLine("counter waveform: GetDataOnce, then a session block by block");
  ExpectEq("Set_Card", static_cast<int>(api.Set_Card(799, kFirst, kChannels, 1)), 0);
  std::vector<unsigned short> block(4096, 0xDEAD);
  unsigned char status = 0xEE;
  api.GetDataOnce(block.data(), 4096, &status);
  ExpectEq("GetDataOnce(4096)", static_cast<int>(status), 0);
  ExpectCounterBlock("GetDataOnce", block, kFirst, kChannels, 0);

  ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
  // Check_Card from another thread while the session runs, as in-process.
  int checkDuringSession = -1;
  std::thread checker([&] { checkDuringSession = api.Check_Card(); });
  unsigned long long k = 0;
  static constexpr unsigned short kCounts[] = {1, 100, 32767, 2, 4096, 32767};
  for (unsigned short count : kCounts) {
    std::vector<unsigned short> samples(count + 4u, 0xBEEF);
    status = 0xEE;
    api.GetData(samples.data(), count, &status);
    Line what;
    what << "GetData(" << unsigned{count} << ")";
    ExpectEq(what.text(), static_cast<int>(status), 0);
    ExpectCounterBlock(what.text(),
                       std::vector<unsigned short>(samples.begin(), samples.begin() + count),
                       kFirst, kChannels, k);
    for (std::size_t i = count; i < samples.size(); ++i) {
      Expect(samples[i] == 0xBEEF, Line() << what.text() << " wrote past its block");
    }
    k += count;
  }
  checker.join();
  ExpectEq("Check_Card from a second thread during the session", checkDuringSession, 0);
  status = 0xEE;
  api.GetData(block.data(), 32768, &status);
  ExpectEq("GetData(32768) during the session", static_cast<int>(status), 7);
  ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
}

void CheckOverflow(const oxatest::Api& api) {
  oxatest::WriteLine("overflow: 102 after the card's FIFO overflowed, then 0");
  // 10240 Hz into a FIFO of 4096 samples (400 ms). The block read after the
  // overflow leaves 2048 samples free, so the next call has 200 ms to come
  // before the FIFO overflows again, which a loaded machine still gives it.
  ExpectEq("Set_Card", static_cast<int>(api.Set_Card(799, 0, 1, 1)), 0);
  ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
  std::vector<unsigned short> block(2048);
  unsigned char status = 0xEE;
  api.GetData(block.data(), 256, &status);
  ExpectEq("first GetData", static_cast<int>(status), 0);
  Sleep(1000); // about 10000 samples: far more than the FIFO holds
  status = 0xEE;
  api.GetData(block.data(), 2048, &status);
  ExpectEq("GetData after the overflow", static_cast<int>(status), 102);
  status = 0xEE;
  api.GetData(block.data(), 2048, &status);
  ExpectEq("the next GetData", static_cast<int>(status), 0);
  ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
}

// What this process's standard error gets while `calls` runs (the bridges
// inherit it, and the x64 DLL writes to the handle, not through a C runtime).
template <typename Calls> std::string StandardErrorOf(Calls calls) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, FALSE};
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 20)) {
    Expect(false, Line() << "CreatePipe failed");
    return "";
  }
  HANDLE oldError = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, writeEnd);
  calls();
  SetStdHandle(STD_ERROR_HANDLE, oldError);
  CloseHandle(writeEnd);
  std::string text;
  char buffer[4096];
  DWORD available = 0;
  while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD read = 0;
    if (!ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) || read == 0) {
      break;
    }
    text.append(buffer, read);
  }
  CloseHandle(readEnd);
  std::fputs(text.c_str(), stderr); // for the log
  return text;
}

// The bridge, started by the first call, inherits standard error as it is
// then; the card's "K" must arrive in it.
void CheckMessage(const oxatest::Api& api) {
  oxatest::WriteLine("message: the K message reaches standard error");
  const std::string text = StandardErrorOf([&] {
    ExpectEq("Set_Card", static_cast<int>(api.Set_Card(799, 0, 1, 1)), 0);
    ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
    Sleep(500); // idle for longer than the card's run time-out
    ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
  });
  // "采集卡运行已经超时!" in UTF-8, as the simulated card prints it.
  static const char kTimedOut[] = "\xe9\x87\x87\xe9\x9b\x86\xe5\x8d\xa1\xe8\xbf\x90\xe8\xa1\x8c"
                                  "\xe5\xb7\xb2\xe7\xbb\x8f\xe8\xb6\x85\xe6\x97\xb6!";
  Expect(text.find(kTimedOut) != std::string::npos,
         Line() << "the K message is not on standard error");
}

// Ends the one bridge that runs and waits until it has ended; gives its id.
DWORD KillTheBridge() {
  const std::vector<DWORD> bridges = RunningBridges();
  ExpectEq("bridges running", static_cast<unsigned int>(bridges.size()), 1u);
  if (bridges.size() != 1) {
    return 0;
  }
  HANDLE bridge = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, bridges[0]);
  Expect(bridge != nullptr && TerminateProcess(bridge, 9) &&
             WaitForSingleObject(bridge, 10000) == WAIT_OBJECT_0,
         Line() << "the bridge could not be killed");
  if (bridge != nullptr) {
    CloseHandle(bridge);
  }
  return bridges[0];
}

void ExpectNewBridge(const char* what, DWORD killed) {
  const std::vector<DWORD> now = RunningBridges();
  Expect(now.size() == 1 && now[0] != killed, Line() << what << ": not served by a new bridge");
}

void CheckKill(const oxatest::Api& api) {
  oxatest::WriteLine("kill: the bridge killed during a session");
  ExpectEq("Set_Card", static_cast<int>(api.Set_Card(799, 0, 1, 1)), 0);
  ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
  std::vector<unsigned short> block(1024, 0x5A5A);
  unsigned char status = 0xEE;
  api.GetData(block.data(), 1024, &status);
  ExpectEq("GetData before the kill", static_cast<int>(status), 0);
  const DWORD killed = KillTheBridge();
  if (killed == 0) {
    return;
  }
  // The next call starts a new bridge, which has no session: GetData gives
  // 4 (no session) and writes nothing; StopAD with no session gives its stop
  // frame's code.
  std::fill(block.begin(), block.end(), 0x5A5A);
  status = 0xEE;
  api.GetData(block.data(), 1024, &status);
  ExpectEq("GetData after the kill", static_cast<int>(status), 4);
  Expect(block[0] == 0x5A5A, Line() << "samples written by a failed GetData");
  ExpectEq("StopAD after the kill", static_cast<int>(api.StopAD()), 0);

  oxatest::WriteLine("kill: the next session runs on a new bridge");
  ExpectEq("Check_Card on the new bridge", api.Check_Card(), 0);
  ExpectNewBridge("Check_Card", killed);
  ExpectEq("Set_Card", static_cast<int>(api.Set_Card(799, 0, 1, 1)), 0);
  ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
  status = 0xEE;
  api.GetData(block.data(), 1024, &status);
  ExpectEq("GetData on the new bridge", static_cast<int>(status), 0);
  ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
}

// A paced card at 125 Hz: a GetData of 2000 samples blocks for 16 s in the
// bridge. Check_Card from another thread answers meanwhile; then the bridge
// is killed under the blocked call, which must return at once.
void CheckKillBlocked(const oxatest::Api& api) {
  oxatest::WriteLine("kill-blocked: the bridge killed under a blocked GetData");
  ExpectEq("Set_Card", static_cast<int>(api.Set_Card(65535, 0, 1, 1)), 0);
  ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
  std::vector<unsigned short> block(2000, 0x5A5A);
  unsigned char status = 0xEE;
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    api.GetData(block.data(), 2000, &status);
    returned = true;
  });
  Sleep(300);
  ExpectEq("Check_Card beside the blocked GetData", api.Check_Card(), 0);
  Expect(!returned, Line() << "GetData(2000) at 125 Hz returned within 0.3 s");
  const std::vector<DWORD> bridges = RunningBridges();
  ExpectEq("bridges running", static_cast<unsigned int>(bridges.size()), 1u);
  for (DWORD pid : bridges) {
    HANDLE bridge = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    Expect(bridge != nullptr && TerminateProcess(bridge, 9), Line() << "bridge not killed");
    if (bridge != nullptr) {
      CloseHandle(bridge);
    }
  }
  reader.join(); // a hang here is the fault (the test's time limit ends it)
  ExpectEq("the blocked GetData after the kill", static_cast<int>(status), 4);
  Expect(block[0] == 0x5A5A, Line() << "samples written by the failed GetData");
  ExpectEq("Check_Card on a new bridge", api.Check_Card(), 0);
}

// The bridge killed while no call runs, before each of the eight functions
// (during a session): that call starts a new bridge and is served by it. Only
// GetData and StopAD, which belonged to the dead bridge's session, get what
// the DLL gives without a session (4 and 0).
void CheckKillIdle(const oxatest::Api& api) {
  oxatest::WriteLine("kill-idle: the bridge killed between calls, before each function");
  struct Case {
    const char* name;
    int (*call)(const oxatest::Api&);
    int expected;
  };
  static const Case kCases[] = {
      {"Check_Card", [](const oxatest::Api& a) { return a.Check_Card(); }, 0},
      {"GetData",
       [](const oxatest::Api& a) {
         std::vector<unsigned short> block(256, 0x5A5A);
         unsigned char status = 0xEE;
         a.GetData(block.data(), 256, &status);
         return block[0] == 0x5A5A ? static_cast<int>(status) : -1;
       },
       4},
      {"GetDataOnce",
       [](const oxatest::Api& a) {
         std::vector<unsigned short> block(256);
         unsigned char status = 0xEE;
         a.GetDataOnce(block.data(), 256, &status);
         return static_cast<int>(status);
       },
       0},
      {"Get_CARDTYPEINFO",
       [](const oxatest::Api& a) {
         double gains[10], rates[10];
         CardStruct card = {};
         card.GainList = gains;
         card.RateList = rates;
         a.Get_CARDTYPEINFO(&card);
         return card.ChannelCount;
       },
       16},
      {"Get_CARD_PARA",
       [](const oxatest::Api& a) {
         double value = 0.0;
         a.Get_CARD_PARA(&value);
         return static_cast<int>(value * 10000.0 + 0.5); // 1.0235 on the card, 1.0 without
       },
       10235},
      {"Set_Card", [](const oxatest::Api& a) { return static_cast<int>(a.Set_Card(799, 0, 1, 1)); },
       0},
      {"StartAD",
       [](const oxatest::Api& a) {
         const int started = a.StartAD();
         a.StopAD();
         return started;
       },
       0},
      {"StopAD", [](const oxatest::Api& a) { return static_cast<int>(a.StopAD()); }, 0},
  };
  for (const Case& c : kCases) {
    ExpectEq("Set_Card", static_cast<int>(api.Set_Card(799, 0, 1, 1)), 0);
    ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
    std::vector<unsigned short> block(256);
    unsigned char status = 0xEE;
    api.GetData(block.data(), 256, &status);
    ExpectEq("GetData of the session", static_cast<int>(status), 0);
    const DWORD killed = KillTheBridge();
    Line what;
    what << c.name << " after the kill";
    ExpectEq(what.text(), c.call(api), c.expected);
    ExpectNewBridge(what.text(), killed);
    api.StopAD();
  }

  // A multi-threaded application: several connections in the pool, each
  // thread's next call after the kill served by the new bridge.
  oxatest::WriteLine("kill-idle: four threads, each with a connection of its own");
  constexpr int kThreads = 4;
  auto together = [&](int rounds, int* results) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&api, rounds, results, t] {
        int worst = 0;
        for (int i = 0; i < rounds; ++i) {
          const int got = api.Check_Card();
          worst = got != 0 ? got : worst;
        }
        results[t] = worst;
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  };
  int results[kThreads] = {};
  together(200, results);
  const DWORD killed = KillTheBridge();
  together(1, results);
  for (int t = 0; t < kThreads; ++t) {
    ExpectEq("Check_Card of a thread after the kill", results[t], 0);
  }
  ExpectNewBridge("the threads' calls", killed);
}

// The name of the bridge's pipe, read out of the bridge's memory as any
// process of the same user can (its command line no longer names it).
std::wstring BridgePipeName(DWORD bridgePid) {
  wchar_t prefix[64] = {};
  std::swprintf(prefix, 64, L"\\\\.\\pipe\\oxausb-bridge-%lu-", GetCurrentProcessId());
  const std::wstring wanted = prefix;
  constexpr std::size_t kHexDigits = 32;
  std::wstring name;
  HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, bridgePid);
  if (process == nullptr) {
    return name;
  }
  MEMORY_BASIC_INFORMATION region = {};
  std::vector<wchar_t> text;
  for (std::uintptr_t at = 0;
       name.empty() && VirtualQueryEx(process, reinterpret_cast<void*>(at), &region,
                                      sizeof(region)) == sizeof(region);
       at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_COMMIT || region.Type != MEM_PRIVATE ||
        (region.Protect & PAGE_READWRITE) == 0 || region.RegionSize > (64u << 20)) {
      continue;
    }
    text.resize(region.RegionSize / sizeof(wchar_t));
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, region.BaseAddress, text.data(), region.RegionSize, &got)) {
      continue;
    }
    const std::wstring_view view(text.data(), got / sizeof(wchar_t));
    for (std::size_t hit = view.find(wanted); hit != std::wstring_view::npos && name.empty();
         hit = view.find(wanted, hit + 1)) {
      const std::wstring_view digits = view.substr(hit + wanted.size(), kHexDigits);
      if (digits.size() == kHexDigits &&
          digits.find_first_not_of(L"0123456789abcdef") == std::wstring_view::npos) {
        name = std::wstring(view.substr(hit, wanted.size() + kHexDigits));
      }
    }
  }
  CloseHandle(process);
  return name;
}

// squatter <pipe name>: another process of the user makes instances of the
// bridge's pipe name and takes every connection that lands on one, printing
// a line for each, until it is ended.
int RunSquatter(const char* pipe) {
  std::wstring name(pipe, pipe + std::strlen(pipe));
  for (bool first = true;; first = false) {
    HANDLE instance = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (instance == INVALID_HANDLE_VALUE) {
      std::printf("cannot make an instance (error %lu)\n", GetLastError());
      std::fflush(stdout);
      return 1;
    }
    if (first) {
      std::puts("listening");
      std::fflush(stdout);
    }
    if (ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      std::puts("connection");
      std::fflush(stdout);
    }
    DisconnectNamedPipe(instance);
    CloseHandle(instance);
  }
}

// A second process makes an instance of the bridge's pipe name during a
// session; the application's new connections (calls from other threads
// beside a GetData blocked in the bridge) may land on it. The session goes
// on in the same bridge and every call is served.
void CheckSquat(const char* self, const oxatest::Api& api) {
  oxatest::WriteLine("squat: a foreign instance of the bridge's pipe during a session");
  ExpectEq("Set_Card", static_cast<int>(api.Set_Card(65535, 0, 1, 1)), 0); // 125 Hz
  ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
  const std::vector<DWORD> before = RunningBridges();
  const std::wstring pipe = before.size() == 1 ? BridgePipeName(before[0]) : std::wstring();
  Expect(!pipe.empty(), Line() << "the bridge's pipe name was not found");
  if (pipe.empty()) {
    return;
  }
  // The squatter's standard output comes back through a pipe.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  Expect(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16) != 0, Line() << "no pipe");
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  std::wstring commandLine = L"\"";
  commandLine.append(self, self + std::strlen(self));
  commandLine += L"\" squatter " + pipe;
  PROCESS_INFORMATION squatter = {};
  const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &squatter) != 0;
  CloseHandle(writeEnd);
  Expect(started, Line() << "the squatter did not start");
  std::string said;
  auto readSome = [&] {
    char buffer[256];
    DWORD got = 0;
    if (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
      said.append(buffer, got);
      return true;
    }
    return false;
  };
  while (started && said.find('\n') == std::string::npos && readSome()) {
  }
  Expect(said.find("listening") != std::string::npos, Line() << "squatter: " << said.c_str());

  // 500 samples at 125 Hz: GetData blocks in the bridge for 4 s, while eight
  // threads call Check_Card side by side, each on a new connection.
  std::vector<unsigned short> block(500, 0x5A5A);
  unsigned char status = 0xEE;
  std::thread reader([&] { api.GetData(block.data(), 500, &status); });
  Sleep(1000);
  int results[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::vector<std::thread> checkers;
  for (int& result : results) {
    checkers.emplace_back([&api, &result] { result = api.Check_Card(); });
  }
  for (std::thread& checker : checkers) {
    checker.join();
  }
  reader.join();
  for (int result : results) {
    ExpectEq("Check_Card beside the squatter", result, 0);
  }
  ExpectEq("the session's GetData", static_cast<int>(status), 0);
  status = 0xEE;
  api.GetData(block.data(), 10, &status);
  ExpectEq("the next GetData of the session", static_cast<int>(status), 0);
  ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
  const std::vector<DWORD> after = RunningBridges();
  Expect(before.size() == 1 && after == before, Line() << "the bridge was replaced");

  if (started) {
    TerminateProcess(squatter.hProcess, 0);
    WaitForSingleObject(squatter.hProcess, 10000);
    CloseHandle(squatter.hProcess);
    CloseHandle(squatter.hThread);
    while (readSome()) {
    }
  }
  CloseHandle(readEnd);
  std::size_t landed = 0;
  for (std::size_t at = said.find("connection"); at != std::string::npos;
       at = said.find("connection", at + 1)) {
    ++landed;
  }
  Line landedLine;
  landedLine << "squat: " << static_cast<unsigned int>(landed)
             << " connection(s) landed on the foreign instance";
  oxatest::WriteLine(landedLine.text());
  Expect(landed > 0, Line() << "no connection landed on the foreign instance: nothing was tried");
}

void CheckNoBridge(const oxatest::Api& api) {
  oxatest::CheckWithoutCard(api);
  ExpectEq("StartAD without a bridge", static_cast<int>(api.StartAD()), 2);
  ExpectEq("StopAD without a bridge", static_cast<int>(api.StopAD()), 2);
  ExpectEq("bridges left", static_cast<unsigned int>(RunningBridges().size()), 0u);
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The bridge that ships beside the x64 DLL `dll`.
std::wstring BridgeBeside(HMODULE dll) {
  wchar_t module[MAX_PATH] = {};
  GetModuleFileNameW(dll, module, MAX_PATH);
  std::wstring path = module;
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + L"oxausb-bridge.exe";
}

void CheckOtherVersion(HMODULE dll, const oxatest::Api& api, unsigned int announced) {
  Line start;
  start << "other-version: a bridge that announces " << announced;
  oxatest::WriteLine(start.text());
  const std::wstring bridgePath = BridgeBeside(dll);
  char utf8[4 * MAX_PATH] = {};
  WideCharToMultiByte(CP_UTF8, 0, bridgePath.c_str(), -1, utf8, sizeof(utf8), nullptr, nullptr);

  ULONGLONG slowest = 0;
  auto timed = [&slowest](auto call) {
    const ULONGLONG begin = GetTickCount64();
    call();
    slowest = std::max(slowest, GetTickCount64() - begin);
  };
  const std::string said = StandardErrorOf([&] {
    timed([&] { ExpectEq("Check_Card", api.Check_Card(), 257); });
    timed([&] { ExpectEq("StartAD", static_cast<int>(api.StartAD()), 2); });
    // What hung with a bridge before the version: a block of more than 4 samples.
    std::vector<unsigned short> block(512, 0xBEEF);
    unsigned char status = 0xEE;
    timed([&] { api.GetData(block.data(), 512, &status); });
    ExpectEq("GetData(512)", static_cast<int>(status), 4);
    Expect(block[0] == 0xBEEF && block[511] == 0xBEEF, Line() << "GetData wrote the block");
    timed([&] { api.GetDataOnce(block.data(), 512, &status); });
    ExpectEq("GetDataOnce(512)", static_cast<int>(status), 2);
    timed([&] { ExpectEq("StopAD", static_cast<int>(api.StopAD()), 2); });
    oxatest::CheckWithoutCard(api);
  });
  // Generous (a cold Wine starts a process in seconds): what it catches is a hang.
  Expect(slowest < 60000, Line() << "a call took " << static_cast<unsigned int>(slowest) << " ms");

  const unsigned int theirs = announced == 0 ? oxabridge::kUnversionedProtocol : announced;
  const std::string ours = std::to_string(oxabridge::kProtocolVersion);
  const std::string client = std::string("OXAUSB.dll (x64): ") + utf8 + " speaks bridge protocol " +
                             std::to_string(theirs) +
                             (announced == 0 ? " (a release before protocol versions)" : "") +
                             ", this DLL protocol " + ours + ": ";
  ExpectEq("the x64 DLL's line on standard error",
           static_cast<unsigned int>(Occurrences(said, client)), 1u);
  // The bridge refuses this DLL as well, but leaves the words to it.
  ExpectEq("the bridges' lines", static_cast<unsigned int>(Occurrences(said, "oxausb-bridge:")),
           0u);
  ExpectEq("bridges left", static_cast<unsigned int>(RunningBridges().size()), 0u);
}

// The bridge beside `dll` (the one that ships), started as an x64 DLL of
// another release starts it: one that announces `announced` (0: none, as
// before the version) in the setup mapping. Its Hello is answered with the
// bridge's version and a refusal, the bridge ends by itself, and it says why
// on standard error to a client before the version only.
void CheckOldClient(HMODULE dll, unsigned int announced) {
  Line start;
  start << "old-client: the bridge started by a client that announces " << announced;
  oxatest::WriteLine(start.text());
  const std::wstring exe = BridgeBeside(dll);
  wchar_t pipeName[128] = {};
  std::swprintf(pipeName, 128, L"\\\\.\\pipe\\oxausb-bridge-%lu-oldclient%llx",
                GetCurrentProcessId(), static_cast<unsigned long long>(GetTickCount64()));

  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(oxabridge::kPipeNameBytes), nullptr);
  auto* view = mapping == nullptr ? nullptr
                                  : static_cast<std::uint8_t*>(MapViewOfFile(
                                        mapping, FILE_MAP_WRITE, 0, 0, oxabridge::kPipeNameBytes));
  if (view == nullptr) {
    Expect(false, Line() << "no setup mapping");
    return;
  }
  std::memcpy(view, pipeName, (std::wcslen(pipeName) + 1) * sizeof(wchar_t));
  if (announced != 0) {
    oxabridge::PutSetupVersion(view, announced);
  }
  UnmapViewOfFile(view);
  HANDLE setup = nullptr, self = nullptr, readEnd = nullptr, writeEnd = nullptr;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  const bool made =
      DuplicateHandle(GetCurrentProcess(), mapping, GetCurrentProcess(), &setup, FILE_MAP_READ,
                      TRUE, 0) &&
      DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0) &&
      CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16) &&
      SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  CloseHandle(mapping);
  wchar_t numbers[96] = {};
  std::swprintf(numbers, 96, L" --setup %llu --client %llu --client-pid %lu",
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(setup)),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(self)),
                GetCurrentProcessId());
  std::wstring commandLine = L"\"" + exe + L"\"" + numbers;
  STARTUPINFOW info = {};
  info.cb = sizeof(info);
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdOutput = writeEnd;
  info.hStdError = writeEnd;
  PROCESS_INFORMATION process = {};
  const bool started =
      made && CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &info, &process);
  for (HANDLE h : {setup, self, writeEnd}) {
    if (h != nullptr) {
      CloseHandle(h);
    }
  }
  if (!started) {
    Expect(false, Line() << "the bridge did not start");
    if (readEnd != nullptr) {
      CloseHandle(readEnd);
    }
    return;
  }
  CloseHandle(process.hThread);

  HANDLE pipe = INVALID_HANDLE_VALUE;
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (pipe == INVALID_HANDLE_VALUE && GetTickCount64() < deadline &&
         WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
    pipe =
        CreateFileW(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  oxabridge::Reply reply;
  bool answered = false;
  if (pipe != INVALID_HANDLE_VALUE) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    oxabridge::Request hello;
    hello.call = oxabridge::Call::Hello;
    hello.sequence = 1;
    hello.args[0] = 4; // never looked at: the bridge refuses first
    hello.args[1] = static_cast<std::uint32_t>(oxabridge::kSharedAreaBytes);
    hello.args[2] = 8;
    hello.args[3] = 12;
    oxabridge::Message message, answer;
    oxabridge::EncodeRequest(hello, message);
    DWORD got = 0;
    answered = SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) &&
               TransactNamedPipe(pipe, message, oxabridge::kMessageBytes, answer,
                                 oxabridge::kMessageBytes, &got, nullptr) &&
               oxabridge::ParseReply(answer, got, reply);
    CloseHandle(pipe);
  }
  Expect(answered, Line() << "no Hello reply");
  if (answered) {
    ExpectEq("Hello result", static_cast<int>(reply.result),
             static_cast<int>(oxabridge::kHelloOtherVersion));
    ExpectEq("the bridge's version", static_cast<unsigned int>(reply.version),
             static_cast<unsigned int>(oxabridge::kProtocolVersion));
  }
  const bool ended = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  Expect(ended, Line() << "the refusing bridge did not end");
  if (!ended) {
    TerminateProcess(process.hProcess, 1); // the one this check started
    WaitForSingleObject(process.hProcess, 5000);
  }
  CloseHandle(process.hProcess);

  std::string said;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    said.append(buffer, read);
  }
  CloseHandle(readEnd);
  std::fputs(said.c_str(), stderr);
  char utf8[4 * MAX_PATH] = {};
  WideCharToMultiByte(CP_UTF8, 0, exe.c_str(), -1, utf8, sizeof(utf8), nullptr, nullptr);
  const std::string line = std::string("oxausb-bridge: ") + utf8 + " speaks bridge protocol " +
                           std::to_string(oxabridge::kProtocolVersion) +
                           ", the x64 OXAUSB.dll that started it protocol 1 (a release before "
                           "protocol versions): ";
  ExpectEq("the bridge's line", static_cast<unsigned int>(Occurrences(said, line)),
           announced == 0 ? 1u : 0u);
  ExpectEq("other lines of the bridge", static_cast<unsigned int>(Occurrences(said, "\n")),
           announced == 0 ? 1u : 0u);
}

void CheckCycles(const char* path, int cycles) {
  Line start;
  start << "cycles: " << cycles << " times load, session, unload";
  oxatest::WriteLine(start.text());
  for (int cycle = 0; cycle < cycles && oxatest::Failures() == 0; ++cycle) {
    HMODULE dll = LoadLibraryA(path);
    oxatest::Api api = {};
    if (dll == nullptr || !LookUp(dll, api, cycle % 2 == 1)) {
      Expect(false, Line() << "cycle " << cycle << ": not loaded");
      return;
    }
    std::vector<unsigned short> block(512);
    unsigned char status = 0xEE;
    ExpectEq("Check_Card", api.Check_Card(), 0);
    ExpectEq("StartAD", static_cast<int>(api.StartAD()), 0);
    api.GetData(block.data(), 512, &status);
    ExpectEq("GetData", static_cast<int>(status), 0);
    ExpectEq("StopAD", static_cast<int>(api.StopAD()), 0);
    Expect(FreeLibrary(dll) != 0, Line() << "FreeLibrary failed");
    const std::size_t left = RunningBridges().size();
    Expect(left == 0, Line() << "cycle " << cycle << ": " << static_cast<unsigned int>(left)
                             << " bridge(s) still running after the unload");
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x64_client <check> <path to the x64 OXAUSB.dll> [cycles]\n");
    return 2;
  }
  const std::string check = argv[1];
  const char* path = argv[2];
  if (check == "squatter") {
    return RunSquatter(path);
  }
  if (check == "cycles") {
    CheckCycles(path, argc > 3 ? std::atoi(argv[3]) : 200);
    return oxatest::Summary();
  }
  HMODULE dll = LoadLibraryA(path);
  if (dll == nullptr) {
    std::fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", path, GetLastError());
    return 1;
  }
  ExpectEq("bridges before the first call", static_cast<unsigned int>(RunningBridges().size()), 0u);
  oxatest::Api api = {};
  if (!LookUp(dll, api, check == "counter")) {
    return oxatest::Summary();
  }
  if (check == "exports") {
    CheckVersionResource(path);
    oxatest::CheckSimulatedCard(api);
  } else if (check == "counter") {
    CheckCounter(api);
  } else if (check == "overflow") {
    CheckOverflow(api);
  } else if (check == "message") {
    CheckMessage(api);
  } else if (check == "kill") {
    CheckKill(api);
  } else if (check == "kill-blocked") {
    CheckKillBlocked(api);
  } else if (check == "squat") {
    CheckSquat(argv[0], api);
  } else if (check == "kill-idle") {
    CheckKillIdle(api);
  } else if (check == "no-bridge") {
    CheckNoBridge(api);
  } else if (check == "old-client" && argc > 3) {
    CheckOldClient(dll, static_cast<unsigned int>(std::atoi(argv[3])));
  } else if (check == "other-version" && argc > 3) {
    CheckOtherVersion(dll, api, static_cast<unsigned int>(std::atoi(argv[3])));
  } else {
    std::fprintf(stderr, "unknown check %s\n", check.c_str());
    return 2;
  }
  Expect(FreeLibrary(dll) != 0, Line() << "FreeLibrary failed");
  ExpectEq("bridges after the unload", static_cast<unsigned int>(RunningBridges().size()), 0u);
  return oxatest::Summary();
}
