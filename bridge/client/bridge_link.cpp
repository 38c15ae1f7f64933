#include "bridge/client/bridge_link.h"

#include "bridge/mailbox_wait.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace oxabridge {

// One connection: the pipe (its Hello, and its closing ends the bridge's
// side), the shared area with its mailbox, the two mailbox events, and a
// handle of the bridge process of its own, so that a wait sees the bridge die.
struct Connection {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  std::uint8_t* area = nullptr;
  HANDLE requestEvent = nullptr;
  HANDLE replyEvent = nullptr;
  HANDLE bridge = nullptr;
  unsigned int generation = 0;
  std::uint32_t sequence = 0;
  unsigned int fastScore = 0; // how the recent replies came: see kClientFastScoreToSpin
  bool cardBound = false;     // the last block read waited for the card (CardBound)
};

namespace {

// How long a new bridge may take to offer its pipe (a cold Wine takes seconds).
constexpr ULONGLONG kStartLimitMs = 30000;
// How long the unload waits for the bridge to end after its last connection.
constexpr DWORD kEndWaitMs = 5000;

struct Bridge {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::wstring exe; // its path, for a message
  std::wstring pipe;
  unsigned int generation = 1; // counts bridges; a connection of an old one is closed
  bool reached = false;        // a connection to it was made
};

std::mutex g_lock;
Bridge g_bridge;
std::vector<Connection*> g_idle;

void Close(Connection* connection) {
  if (connection->area != nullptr) {
    UnmapViewOfFile(connection->area);
  }
  for (HANDLE h : {connection->mapping, connection->requestEvent, connection->replyEvent,
                   connection->bridge}) {
    if (h != nullptr) {
      CloseHandle(h);
    }
  }
  if (connection->pipe != INVALID_HANDLE_VALUE) {
    CloseHandle(connection->pipe);
  }
  delete connection;
}

HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

std::wstring BridgePath() {
  std::vector<wchar_t> path(32768);
  const DWORD length =
      GetModuleFileNameW(ThisModule(), path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) {
    return L"";
  }
  std::wstring result(path.data(), length);
  result.erase(result.find_last_of(L"\\/") + 1);
  return result + L"oxausb-bridge.exe";
}

// A pipe name nobody else can guess: the process id and 128 random bits.
bool MakePipeName(std::wstring& name) {
  unsigned char random[16] = {};
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return false;
  }
  wchar_t text[96] = {};
  int used = std::swprintf(text, 96, L"\\\\.\\pipe\\oxausb-bridge-%lu-", GetCurrentProcessId());
  for (unsigned char byte : random) {
    used += std::swprintf(text + used, static_cast<size_t>(96 - used), L"%02x", byte);
  }
  name = text;
  return true;
}

// (GetCurrentProcess() is the value of INVALID_HANDLE_VALUE: callers check.)
HANDLE InheritableCopy(HANDLE handle, DWORD access, DWORD options) {
  HANDLE copy = nullptr;
  if (handle == nullptr || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy,
                                            access, TRUE, options)) {
    return nullptr;
  }
  return copy;
}

HANDLE InheritableStdHandle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr
                                        : InheritableCopy(handle, 0, DUPLICATE_SAME_ACCESS);
}

// An inheritable, read-only mapping that holds the pipe's name for the
// bridge (protocol.h), so that the name is not on its command line, and our
// protocol version.
HANDLE PipeNameMapping(const std::wstring& pipe) {
  if ((pipe.size() + 1) * sizeof(wchar_t) > kSetupVersionOffset) {
    return nullptr;
  }
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(kPipeNameBytes), nullptr);
  if (mapping == nullptr) {
    return nullptr;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kPipeNameBytes);
  HANDLE readable = nullptr;
  if (view != nullptr) {
    std::memcpy(view, pipe.c_str(), (pipe.size() + 1) * sizeof(wchar_t));
    PutSetupVersion(static_cast<std::uint8_t*>(view), kProtocolVersion);
    UnmapViewOfFile(view);
    readable = InheritableCopy(mapping, FILE_MAP_READ, 0);
  }
  CloseHandle(mapping);
  return readable;
}

// Starts the bridge with an inherited handle of this process (it ends with
// us) and our standard output and error (the 32-bit DLL's messages of a
// headless run go there), and no other handle of ours where the system can
// restrict inheritance.
bool StartBridge(Bridge& bridge) {
  const std::wstring exe = BridgePath();
  std::wstring pipe;
  if (exe.empty() || !MakePipeName(pipe)) {
    return false;
  }
  HANDLE setup = PipeNameMapping(pipe);
  if (setup == nullptr) {
    return false;
  }
  HANDLE self =
      InheritableCopy(GetCurrentProcess(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, 0);
  if (self == nullptr) {
    CloseHandle(setup);
    return false;
  }
  HANDLE out = InheritableStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = InheritableStdHandle(STD_ERROR_HANDLE);
  HANDLE inherited[4] = {setup, self, out, err};
  SIZE_T inheritedCount = 2;
  for (HANDLE h : {out, err}) {
    if (h != nullptr) {
      inherited[inheritedCount++] = h;
    }
  }

  STARTUPINFOEXW info = {};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nullptr;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  std::vector<unsigned char> attributes;
  SIZE_T attributesSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributesSize);
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (attributesSize != 0) {
    attributes.resize(attributesSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &attributesSize)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                    inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
        info.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }

  wchar_t numbers[96] = {};
  std::swprintf(numbers, 96, L" --setup %llu --client %llu --client-pid %lu",
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(setup)),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(self)),
                GetCurrentProcessId());
  std::wstring commandLine = L"\"" + exe + L"\"" + numbers;
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      flags, nullptr, nullptr, &info.StartupInfo, &process);
  if (info.lpAttributeList != nullptr) {
    DeleteProcThreadAttributeList(info.lpAttributeList);
  }
  for (SIZE_T i = 0; i < inheritedCount; ++i) {
    CloseHandle(inherited[i]);
  }
  if (!started) {
    return false;
  }
  CloseHandle(process.hThread);
  bridge.process = process.hProcess;
  bridge.pid = process.dwProcessId;
  bridge.exe = exe;
  bridge.pipe = pipe;
  bridge.reached = false;
  return true;
}

// Drops the current bridge: closes its idle connections and, when it still
// runs (it answered nonsense), ends it. Called with g_lock held.
void DropBridge(bool terminate) {
  for (Connection* c : g_idle) {
    Close(c);
  }
  g_idle.clear();
  if (g_bridge.process != nullptr) {
    if (terminate) {
      TerminateProcess(g_bridge.process, 1);
    }
    WaitForSingleObject(g_bridge.process, kEndWaitMs);
    CloseHandle(g_bridge.process);
  }
  g_bridge.process = nullptr;
  g_bridge.pid = 0;
  g_bridge.exe.clear();
  g_bridge.pipe.clear();
  g_bridge.reached = false;
  ++g_bridge.generation;
}

bool HelloOverPipe(Connection& connection, const Request& request, Reply& reply) {
  Message message;
  Message answer;
  EncodeRequest(request, message);
  DWORD done = 0;
  return TransactNamedPipe(connection.pipe, message, kMessageBytes, answer, kMessageBytes, &done,
                           nullptr) &&
         ParseReply(answer, done, reply) && reply.call == request.call &&
         reply.sequence == request.sequence;
}

bool ReadsBlock(const Request& request) {
  return request.call == Call::GetData || request.call == Call::GetDataOnce;
}

// One call through the mailbox.
Outcome SendAndReceive(Connection& connection, const Request& request, Reply& reply) {
  std::uint8_t* area = connection.area;
  EncodeRequest(request, area + kRequestMessageOffset);
  PublishMailbox(area, kRequestSeqOffset, kBridgeWaitingOffset, connection.requestEvent,
                 request.sequence);
  auto answered = [&] { return MailboxWord(area, kReplySeqOffset).load() == request.sequence; };
  const bool block = ReadsBlock(request);
  LONGLONG waitedUs = 0;
  if (AwaitMailbox(area, kClientWaitingOffset, connection.replyEvent, connection.bridge,
                   ReplySpinMicroseconds(connection.fastScore, block && connection.cardBound),
                   answered, &waitedUs) != Woken::Ready) {
    // The bridge has ended: before it took the request, or while making the call.
    return MailboxWord(area, kTakenSeqOffset).load() == request.sequence ? Outcome::Failed
                                                                         : Outcome::Unreached;
  }
  // A block the card was still acquiring counts as slow, however soon it came.
  const bool cardBound =
      block &&
      CardBound(static_cast<unsigned short int>(request.args[0]),
                MailboxWord(area, kCallMicrosecondsOffset).load(std::memory_order_relaxed));
  if (block) {
    connection.cardBound = cardBound;
  }
  connection.fastScore =
      NextFastScore(connection.fastScore, cardBound ? kClientFastReplyMicroseconds + 1 : waitedUs);
  Message answer;
  std::memcpy(answer, area + kReplyMessageOffset, kMessageBytes);
  return ParseReply(answer, kMessageBytes, reply) && reply.call == request.call &&
                 reply.sequence == request.sequence
             ? Outcome::Replied
             : Outcome::Failed;
}

// A bridge of another release: said once per process, on standard error
// (where the bridge's own messages go) and to the debugger, since the calls
// can only say "no card". Called with g_lock held.
void ReportOtherVersion(const Bridge& bridge, std::uint32_t announced) {
  static bool reported = false;
  if (reported) {
    return;
  }
  reported = true;
  const std::uint32_t theirs = AnnouncedVersion(announced);
  wchar_t text[1024] = {};
  std::swprintf(text, 1024,
                L"OXAUSB.dll (x64): %ls speaks bridge protocol %lu%ls, this DLL protocol %lu: no "
                L"call goes through it; put the oxausb-bridge.exe of this DLL's release beside "
                L"the DLL\n",
                bridge.exe.c_str(), static_cast<unsigned long>(theirs),
                announced == 0 ? L" (a release before protocol versions)" : L"",
                static_cast<unsigned long>(kProtocolVersion));
  OutputDebugStringW(text);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (err != nullptr && err != INVALID_HANDLE_VALUE && bytes > 1) {
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), bytes, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(err, utf8.data(), static_cast<DWORD>(bytes - 1), &written, nullptr);
  }
}

// Opens the bridge's pipe once the bridge offers it. Another process of the
// user may have made an instance of the same name: a pipe whose server is not
// the bridge is closed unused, and the open is tried again.
HANDLE OpenBridgePipe(const Bridge& bridge) {
  const ULONGLONG deadline = GetTickCount64() + kStartLimitMs;
  for (;;) {
    HANDLE pipe =
        CreateFileW(bridge.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    DWORD error = GetLastError();
    if (pipe != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      ULONG server = 0;
      if (GetNamedPipeServerProcessId(pipe, &server) && server == bridge.pid &&
          SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        return pipe;
      }
      CloseHandle(pipe);
      error = ERROR_PIPE_BUSY; // a wrong peer: look again soon
    }
    if (GetTickCount64() > deadline ||
        (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)) {
      return INVALID_HANDLE_VALUE;
    }
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(bridge.pipe.c_str(), 20);
    }
    // A bridge that has ended will never offer the pipe.
    if (WaitForSingleObject(bridge.process, error == ERROR_PIPE_BUSY ? 1 : 5) != WAIT_TIMEOUT) {
      return INVALID_HANDLE_VALUE;
    }
  }
}

// Opens a connection to the bridge: the pipe, then the shared area, which
// the bridge gets as a handle duplicated into it.
Connection* Connect(const Bridge& bridge) {
  HANDLE pipe = OpenBridgePipe(bridge);
  if (pipe == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  auto* connection = new Connection;
  connection->pipe = pipe;
  connection->generation = bridge.generation;
  connection->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           static_cast<DWORD>(kSharedAreaBytes), nullptr);
  if (connection->mapping != nullptr) {
    connection->area = static_cast<std::uint8_t*>(
        MapViewOfFile(connection->mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSharedAreaBytes));
  }
  connection->requestEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  connection->replyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Request hello;
  hello.call = Call::Hello;
  hello.sequence = ++connection->sequence;
  hello.args[1] = static_cast<std::uint32_t>(kSharedAreaBytes);
  // The mapping and the events, duplicated into the bridge (handle values of
  // a 32-bit process fit 32 bits); a handle of the bridge for our waits.
  const HANDLE ours[3] = {connection->mapping, connection->requestEvent, connection->replyEvent};
  const int slots[3] = {0, 2, 3};
  bool handedOver = connection->area != nullptr &&
                    DuplicateHandle(GetCurrentProcess(), bridge.process, GetCurrentProcess(),
                                    &connection->bridge, SYNCHRONIZE, FALSE, 0);
  for (int i = 0; i < 3 && handedOver; ++i) {
    HANDLE remote = nullptr;
    handedOver = ours[i] != nullptr &&
                 DuplicateHandle(GetCurrentProcess(), ours[i], bridge.process, &remote, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS) &&
                 reinterpret_cast<ULONG_PTR>(remote) <= 0xFFFFFFFFu;
    hello.args[slots[i]] = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(remote));
  }
  // A bridge of another version may lay out the area or a block's parts
  // otherwise (one before the version answers 0 and would serve): nothing
  // goes through it.
  Reply reply;
  const bool answered = handedOver && HelloOverPipe(*connection, hello, reply);
  if (answered && reply.version != kProtocolVersion) {
    ReportOtherVersion(bridge, reply.version);
  }
  if (!answered || reply.version != kProtocolVersion || reply.result != kHelloServed) {
    Close(connection);
    return nullptr;
  }
  return connection;
}

} // namespace

bool Acquire(Lease& lease) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (int attempt = 0;; ++attempt) {
    // An idle connection is used without asking whether the bridge still
    // runs (that costs a system call per call): a call on a bridge that has
    // died finds out in its wait, and is made again on a new bridge.
    if (g_idle.empty() && g_bridge.process != nullptr &&
        WaitForSingleObject(g_bridge.process, 0) != WAIT_TIMEOUT) {
      DropBridge(false);
    }
    if (g_bridge.process == nullptr && !StartBridge(g_bridge)) {
      return false;
    }
    Connection* connection = nullptr;
    if (!g_idle.empty()) {
      connection = g_idle.back();
      g_idle.pop_back();
    } else {
      connection = Connect(g_bridge);
    }
    if (connection != nullptr) {
      g_bridge.reached = true;
      lease.connection = connection;
      lease.area = connection->area;
      return true;
    }
    // A bridge that never took a connection cannot run: end it. One that
    // did and has ended since died while idle: start a new one, once. One
    // that runs keeps running (a session of another thread may be in it).
    const bool ended = WaitForSingleObject(g_bridge.process, 0) != WAIT_TIMEOUT;
    if (!g_bridge.reached) {
      DropBridge(true);
      return false;
    }
    if (!ended || attempt > 0) {
      return false;
    }
    DropBridge(false);
  }
}

namespace {

// A connection whose bridge died or answered nonsense: either way this
// bridge is done for.
void GiveUp(Lease& lease) {
  Connection* connection = lease.connection;
  lease = Lease{};
  std::lock_guard<std::mutex> hold(g_lock);
  if (connection->generation == g_bridge.generation) {
    DropBridge(true);
  }
  Close(connection);
}

} // namespace

Outcome Transact(Lease& lease, Request request, Reply& reply) {
  Connection* connection = lease.connection;
  request.sequence = ++connection->sequence;
  const Outcome outcome = SendAndReceive(*connection, request, reply);
  if (outcome != Outcome::Replied) {
    GiveUp(lease);
  }
  return outcome;
}

bool ReceiveBlock(Lease& lease, const Reply& reply, unsigned short int* samples,
                  unsigned short int count) {
  Connection& connection = *lease.connection;
  std::uint8_t* area = connection.area;
  // The parts come back to back, whatever the card: spun for as a fast reply.
  const LONGLONG spin = ReplySpinMicroseconds(connection.fastScore, false);
  auto awaitPart = [&](std::size_t copied) {
    auto arrived = [&] { return MailboxWord(area, kBlockBytesOffset).load() != copied; };
    return AwaitMailbox(area, kClientWaitingOffset, connection.replyEvent, connection.bridge, spin,
                        arrived) == Woken::Ready;
  };
  if (!TakeSamples(area, reply, samples, count, awaitPart)) {
    GiveUp(lease);
    return false;
  }
  return true;
}

void Release(Lease& lease) {
  Connection* connection = lease.connection;
  lease = Lease{};
  if (connection == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  if (connection->generation == g_bridge.generation) {
    g_idle.push_back(connection);
  } else {
    Close(connection);
  }
}

void ShutDown() {
  // Runs at unload, when no call is in progress; no lock is taken there.
  for (Connection* c : g_idle) {
    Close(c);
  }
  g_idle.clear();
  if (g_bridge.process != nullptr) {
    if (WaitForSingleObject(g_bridge.process, kEndWaitMs) == WAIT_TIMEOUT) {
      TerminateProcess(g_bridge.process, 1);
    }
    CloseHandle(g_bridge.process);
    g_bridge.process = nullptr;
  }
}

} // namespace oxabridge
