// oxausb-bridge.exe: the 32-bit process through which the x64 OXAUSB.dll
// reaches the 32-bit OXAUSB.dll. It serves the one client process that
// started it and ends when that process ends, or when the client has closed
// every connection (the x64 DLL was unloaded).
//
//   oxausb-bridge.exe --setup <handle> --client <handle> --client-pid <pid>
//
// --setup is an inherited handle of a mapping that holds the pipe's name and
// the client's protocol version (protocol.h); --client an inherited handle of
// the client process (SYNCHRONIZE). A client of another version is answered
// with this bridge's version and served no call.
// Which 32-bit DLL it loads: see dll_choice.h.
#include "bridge/mailbox_wait.h"
#include "bridge/protocol.h"
#include "bridge/server/dll_choice.h"

#include <windows.h>

#include <sddl.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using oxabridge::Call;
using oxabridge::kMessageBytes;
using oxabridge::kSharedAreaBytes;

// The version this bridge announces and requires. Test builds of the bridge
// (bridge/tests) stand for a bridge of another release: one announces
// another version, one (0) announces none and serves any client, as the
// bridges before the version did. The bridge that ships defines neither.
#ifdef OXAUSB_BRIDGE_TEST_VERSION
constexpr std::uint32_t kVersion = OXAUSB_BRIDGE_TEST_VERSION;
#else
constexpr std::uint32_t kVersion = oxabridge::kProtocolVersion;
#endif

struct Options {
  std::wstring pipe;
  HANDLE client = nullptr;
  DWORD clientPid = 0;
  std::uint32_t clientVersion = 0; // as announced (AnnouncedVersion)
};

oxabridge::Library g_library = {};
Options g_options;
std::atomic<int> g_connections{0};
SECURITY_ATTRIBUTES g_pipeSecurity = {};

// Whether this bridge serves the client that started it.
bool SameVersion() {
  return kVersion == 0 || g_options.clientVersion == kVersion;
}

bool ParseNumber(const char* text, unsigned long long& out) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return *end == '\0' && out <= 0xFFFFFFFFull;
}

// The pipe name is the one the x64 DLL made: a fixed prefix, then letters,
// digits and dashes only.
bool ValidPipeName(const std::wstring& name) {
  static constexpr wchar_t kPrefix[] = L"\\\\.\\pipe\\oxausb-bridge-";
  constexpr std::size_t kPrefixLength = sizeof(kPrefix) / sizeof(wchar_t) - 1;
  if (name.size() <= kPrefixLength || name.size() > 200 ||
      name.compare(0, kPrefixLength, kPrefix) != 0) {
    return false;
  }
  for (std::size_t i = kPrefixLength; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
          c == L'-')) {
      return false;
    }
  }
  return true;
}

// Reads the pipe's name and the client's version from the inherited
// mapping, then closes it.
bool ReadSetup(HANDLE setup, std::wstring& name, std::uint32_t& version) {
  const auto* view = static_cast<const wchar_t*>(
      MapViewOfFile(setup, FILE_MAP_READ, 0, 0, oxabridge::kPipeNameBytes));
  if (view != nullptr) {
    version = oxabridge::AnnouncedVersion(
        oxabridge::SetupVersion(reinterpret_cast<const std::uint8_t*>(view)));
    constexpr std::size_t kChars = oxabridge::kSetupVersionOffset / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < kChars && view[length] != L'\0') {
      ++length;
    }
    if (length < kChars) {
      name.assign(view, length);
    }
    UnmapViewOfFile(view);
  }
  CloseHandle(setup);
  return ValidPipeName(name);
}

HANDLE AsHandle(unsigned long long value) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
}

bool ParseOptions(int argc, char** argv, Options& out) {
  if (argc != 7) {
    return false;
  }
  HANDLE setup = nullptr;
  bool client = false, pid = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    unsigned long long number = 0;
    if (!ParseNumber(argv[i + 1], number) || number == 0) {
      return false;
    }
    if (std::strcmp(argv[i], "--setup") == 0 && setup == nullptr) {
      setup = AsHandle(number);
    } else if (std::strcmp(argv[i], "--client") == 0 && !client) {
      out.client = AsHandle(number);
      client = true;
    } else if (std::strcmp(argv[i], "--client-pid") == 0 && !pid) {
      out.clientPid = static_cast<DWORD>(number);
      pid = true;
    } else {
      return false;
    }
  }
  // The handle must name the process that the pid names.
  return setup != nullptr && client && pid && GetProcessId(out.client) == out.clientPid &&
         ReadSetup(setup, out.pipe, out.clientVersion);
}

template <typename F> bool Bind(HMODULE dll, const char* name, F& target) {
  const FARPROC proc = GetProcAddress(dll, name);
  target = reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
  return proc != nullptr;
}

bool LoadLibrary32(const std::wstring& path) {
  HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (dll == nullptr) {
    std::fprintf(stderr, "oxausb-bridge: cannot load %ls (error %lu)\n", path.c_str(),
                 GetLastError());
    return false;
  }
  oxabridge::Library& l = g_library;
  if (!(Bind(dll, "?Check_Card@@YAHXZ", l.Check_Card) &&
        Bind(dll, "?GetData@@YAXPAGGPAE@Z", l.GetData) &&
        Bind(dll, "?GetDataOnce@@YAXPAGGPAE@Z", l.GetDataOnce) &&
        Bind(dll, "?Get_CARDTYPEINFO@@YAXPAUCardStruct@@@Z", l.Get_CARDTYPEINFO) &&
        Bind(dll, "?Get_CARD_PARA@@YAXPAN@Z", l.Get_CARD_PARA) &&
        Bind(dll, "?Set_Card@@YADGIII@Z", l.Set_Card) && Bind(dll, "?StartAD@@YADXZ", l.StartAD) &&
        Bind(dll, "?StopAD@@YADXZ", l.StopAD))) {
    std::fprintf(stderr, "oxausb-bridge: %ls lacks the OXAUSB functions\n", path.c_str());
    return false;
  }
  return true;
}

// Pipe access for the user that runs the bridge, and nobody else.
bool MakePipeSecurity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  alignas(8) unsigned char buffer[256] = {};
  DWORD size = 0;
  const bool got = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) != 0;
  CloseHandle(token);
  if (!got) {
    return false;
  }
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    return false;
  }
  const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr; // kept for the life of the process
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  g_pipeSecurity.nLength = sizeof(g_pipeSecurity);
  g_pipeSecurity.lpSecurityDescriptor = descriptor;
  g_pipeSecurity.bInheritHandle = FALSE;
  return true;
}

// The pipe is overlapped (its closing must wake a wait); these wait for one
// transfer each. ERROR_MORE_DATA (a longer message) fails like any error.
bool Finish(HANDLE pipe, BOOL started, OVERLAPPED& overlapped, DWORD& bytes) {
  if (!started && GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &bytes, TRUE) != 0;
}

struct Transfer {
  OVERLAPPED overlapped = {};
  Transfer() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Transfer() {
    if (overlapped.hEvent != nullptr) {
      CloseHandle(overlapped.hEvent);
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

bool ReadMessage(HANDLE pipe, oxabridge::Message message) {
  Transfer t;
  DWORD read = 0;
  return t.overlapped.hEvent != nullptr &&
         Finish(pipe, ReadFile(pipe, message, kMessageBytes, nullptr, &t.overlapped), t.overlapped,
                read) &&
         read == kMessageBytes;
}

bool WriteReply(HANDLE pipe, const oxabridge::Reply& reply) {
  oxabridge::Message message;
  oxabridge::EncodeReply(reply, message);
  Transfer t;
  DWORD written = 0;
  return t.overlapped.hEvent != nullptr &&
         Finish(pipe, WriteFile(pipe, message, kMessageBytes, nullptr, &t.overlapped), t.overlapped,
                written) &&
         written == kMessageBytes;
}

// What a Hello hands over: the shared area and the two events.
struct Channel {
  HANDLE mapping = nullptr;
  std::uint8_t* area = nullptr;
  HANDLE requestEvent = nullptr;
  HANDLE replyEvent = nullptr;
};

// A call's duration is read from the processor's time-stamp counter (a
// read of QueryPerformanceCounter costs some 150 ns under Wine, a tenth of
// a call that the 32-bit DLL answers at once), at a rate measured against
// QueryPerformanceCounter once the bridge has started (0 until then, and
// durations are then 0). It only steers the client's spin (CardBound).
std::atomic<double> g_microsecondsPerTsc{0.0};

void MeasureTscRate() {
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&before);
  const unsigned long long tscBefore = __rdtsc();
  Sleep(20);
  QueryPerformanceCounter(&after);
  const unsigned long long tscAfter = __rdtsc();
  const double microseconds = 1e6 * static_cast<double>(after.QuadPart - before.QuadPart) /
                              static_cast<double>(frequency.QuadPart);
  if (tscAfter > tscBefore && microseconds > 0) {
    g_microsecondsPerTsc.store(microseconds / static_cast<double>(tscAfter - tscBefore),
                               std::memory_order_relaxed);
  }
}

std::uint32_t Microseconds(unsigned long long tscBefore, unsigned long long tscAfter) {
  const double us = static_cast<double>(tscAfter - tscBefore) *
                    g_microsecondsPerTsc.load(std::memory_order_relaxed);
  // A thread moved to a processor whose counter lags reads as 0.
  return tscAfter <= tscBefore ? 0
         : us >= 4294967295.0  ? 0xFFFFFFFFu
                               : static_cast<std::uint32_t>(us);
}

// Calls through the mailbox until the client closes the pipe (a read kept
// pending on it ends then). A malformed request means the two sides no
// longer agree; the bridge ends, and the client starts a new one.
void ServeMailbox(HANDLE pipe, const Channel& channel) {
  Transfer closing;
  unsigned char sink[kMessageBytes];
  if (closing.overlapped.hEvent == nullptr ||
      ReadFile(pipe, sink, sizeof(sink), nullptr, &closing.overlapped) ||
      GetLastError() != ERROR_IO_PENDING) {
    return; // the client wrote on the pipe after its Hello, or it is gone
  }
  std::uint8_t* area = channel.area;
  std::uint32_t last = 0;
  auto arrived = [&] {
    return oxabridge::MailboxWord(area, oxabridge::kRequestSeqOffset).load() != last;
  };
  bool clientWoken = false;
  while (oxabridge::AwaitMailbox(area, oxabridge::kBridgeWaitingOffset, channel.requestEvent,
                                 closing.overlapped.hEvent,
                                 clientWoken ? oxabridge::kBridgeSpinAfterWakeMicroseconds
                                             : oxabridge::kBridgeSpinMicroseconds,
                                 arrived) == oxabridge::Woken::Ready) {
    last = oxabridge::MailboxWord(area, oxabridge::kRequestSeqOffset).load();
    oxabridge::MailboxWord(area, oxabridge::kTakenSeqOffset).store(last);
    oxabridge::Message message;
    std::memcpy(message, area + oxabridge::kRequestMessageOffset, kMessageBytes);
    oxabridge::Request request;
    if (!oxabridge::ParseRequest(message, kMessageBytes, request) || request.call == Call::Hello ||
        request.sequence != last) {
      std::fprintf(stderr, "oxausb-bridge: malformed request; ending\n");
      ExitProcess(5);
    }
    const unsigned long long before = __rdtsc();
    const oxabridge::Reply reply = oxabridge::MakeCall(request, area, g_library);
    const unsigned long long after = __rdtsc();
    // A block's first part goes before the reply (a short block is then all
    // there with it), the rest after it, while the client copies what came.
    const std::size_t total = oxabridge::BlockBytes(request, reply);
    std::size_t done = total > 0 ? oxabridge::CopyBlockPart(area, 0, total) : 0;
    oxabridge::PutReplyLine(area, reply, static_cast<std::uint32_t>(done),
                            Microseconds(before, after));
    clientWoken =
        oxabridge::PublishMailbox(area, oxabridge::kReplySeqOffset, oxabridge::kClientWaitingOffset,
                                  channel.replyEvent, last);
    while (done < total) {
      done = oxabridge::PutBlockPart(area, done, total);
      clientWoken |=
          oxabridge::WakeIfWaiting(area, oxabridge::kClientWaitingOffset, channel.replyEvent);
    }
  }
  CancelIoEx(pipe, &closing.overlapped);
  DWORD ignored = 0;
  GetOverlappedResult(pipe, &closing.overlapped, &ignored, TRUE);
}

// One connection: a Hello over the pipe naming the shared area and the
// events, then calls through the mailbox. A client of another version gets
// this bridge's version and nothing else: the area it handed over is left
// alone (it may be laid out otherwise).
void Serve(HANDLE pipe) {
  oxabridge::Message message;
  oxabridge::Request request;
  Channel channel;
  if (ReadMessage(pipe, message) && oxabridge::ParseRequest(message, kMessageBytes, request) &&
      request.call == Call::Hello) {
    oxabridge::Reply hello;
    hello.call = Call::Hello;
    hello.sequence = request.sequence;
    hello.version = kVersion;
    if (SameVersion()) {
      channel.mapping = AsHandle(request.args[0]);
      channel.requestEvent = AsHandle(request.args[2]);
      channel.replyEvent = AsHandle(request.args[3]);
      // Fails unless the handle is a mapping of at least the area's size.
      channel.area = static_cast<std::uint8_t*>(
          MapViewOfFile(channel.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSharedAreaBytes));
      hello.result = channel.area != nullptr ? oxabridge::kHelloServed : oxabridge::kHelloNoArea;
    } else {
      hello.result = oxabridge::kHelloOtherVersion;
    }
    if (WriteReply(pipe, hello) && channel.area != nullptr) {
      ServeMailbox(pipe, channel);
    }
    if (channel.area != nullptr) {
      UnmapViewOfFile(channel.area);
      CloseHandle(channel.mapping);
      CloseHandle(channel.requestEvent);
      CloseHandle(channel.replyEvent);
    }
  }
  CloseHandle(pipe);
}

DWORD WINAPI ConnectionThread(LPVOID parameter) {
  Serve(static_cast<HANDLE>(parameter));
  if (g_connections.fetch_sub(1) == 1) {
    ExitProcess(0); // the client has closed its last connection
  }
  return 0;
}

// Makes pipe instances, one at a time, and hands each connection that comes
// from the client process to a thread of its own.
DWORD WINAPI ListenThread(LPVOID) {
  for (bool first = true;; first = false) {
    const DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE pipe = CreateNamedPipeW(g_options.pipe.c_str(), openMode,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &g_pipeSecurity);
    if (pipe == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "oxausb-bridge: cannot make the pipe (error %lu)\n", GetLastError());
      ExitProcess(4);
    }
    Transfer connect;
    DWORD ignored = 0;
    const BOOL started = ConnectNamedPipe(pipe, &connect.overlapped);
    const bool connected = started || GetLastError() == ERROR_PIPE_CONNECTED ||
                           Finish(pipe, FALSE, connect.overlapped, ignored);
    ULONG pid = 0;
    if (!connected || !GetNamedPipeClientProcessId(pipe, &pid) || pid != g_options.clientPid) {
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      continue;
    }
    g_connections.fetch_add(1);
    HANDLE thread = CreateThread(nullptr, 0, ConnectionThread, pipe, 0, nullptr);
    if (thread == nullptr) {
      g_connections.fetch_sub(1);
      CloseHandle(pipe);
      continue;
    }
    CloseHandle(thread);
  }
}

} // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv, g_options)) {
    std::fprintf(stderr, "oxausb-bridge: started by the x64 OXAUSB.dll only, not by hand\n");
    return 2;
  }
  if (SameVersion()) {
    std::wstring path;
    std::string why;
    if (!oxabridge::ChooseLibrary(path, why)) {
      std::fprintf(stderr, "oxausb-bridge: %s\n", why.c_str());
      return 3;
    }
    if (!LoadLibrary32(path)) {
      return 3;
    }
  } else if (g_options.clientVersion == oxabridge::kUnversionedProtocol) {
    // A client of a later release says so itself (this bridge's version is in
    // its Hello reply); one before the version cannot, so the bridge does.
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::fprintf(stderr,
                 "oxausb-bridge: %ls speaks bridge protocol %lu, the x64 OXAUSB.dll that started "
                 "it protocol %lu (a release before protocol versions): it serves no call; use "
                 "the oxausb-bridge.exe of that DLL's release\n",
                 self, static_cast<unsigned long>(kVersion),
                 static_cast<unsigned long>(g_options.clientVersion));
  }
  if (!MakePipeSecurity()) {
    std::fprintf(stderr, "oxausb-bridge: no security descriptor (error %lu)\n", GetLastError());
    return 4;
  }
  HANDLE listener = CreateThread(nullptr, 0, ListenThread, nullptr, 0, nullptr);
  if (listener == nullptr) {
    return 4;
  }
  MeasureTscRate(); // while the listener serves
  WaitForSingleObject(g_options.client, INFINITE);
  ExitProcess(0);
}
