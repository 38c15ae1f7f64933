// The recording decorator: the platform.h names of the calls in
// platform/backend.h. Each forwards to the backend; while a trace is on it
// also frames one record per call, when the call returns.
//
// The calling thread copies the record into a chunk of memory; a writer
// thread checksums each chunk and appends it to the file as soon as it is
// full (a megabyte), and what has gathered at least four times a second, so
// a call costs a copy of its bytes, not a checksum and a write. When calls
// outrun the file (the unpaced simulated card does), the writer only writes,
// as fast as the system takes it: the calls checksum their records in the
// pass that copies them, while the bytes are in their cache, and wait for
// the writer when too much has gathered. A process killed at any
// moment leaves a file that reads to its last complete record, less at most
// the last quarter of a second; a record cut by the kill fails its length or
// checksum and is where the reader stops. Stop() and the library's unloading
// write out the rest.
#include "platform/recording/recording.h"

#include "platform/backend.h"
#include "platform/platform.h"
#include "trace/trace_format.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#ifndef OXAUSB_TRACE_VARIANT
#error "OXAUSB_TRACE_VARIANT: the build gives each backend its variant number"
#endif
#ifndef OXAUSB_VERSION_TEXT
#define OXAUSB_VERSION_TEXT "unknown"
#endif

namespace platform::recording {
namespace {

using Clock = std::chrono::steady_clock;
using oxatrace::Kind;
using oxatrace::RecordFields;
using oxatrace::Target;

// The trace file: created (or emptied), written at its end only.
class TraceFile {
public:
  TraceFile() = default;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile() { Close(); }

  // On failure, false and the reason in `why`.
  bool Create(const std::string& path, std::string& why) {
#if defined(_WIN32)
    handle_ = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      why = "system error " + std::to_string(::GetLastError());
      return false;
    }
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      why = std::strerror(errno);
      return false;
    }
#endif
    return true;
  }

  bool Append(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
#if defined(_WIN32)
      DWORD done = 0;
      const auto chunk = static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
      if (::WriteFile(handle_, data, chunk, &done, nullptr) == FALSE || done == 0) {
        return false;
      }
#else
      const ssize_t done = ::write(fd_, data, size);
      if (done < 0 && errno == EINTR) {
        continue;
      }
      if (done <= 0) {
        return false;
      }
#endif
      data += done;
      size -= static_cast<std::size_t>(done);
    }
    return true;
  }

  void Close() {
#if defined(_WIN32)
    if (handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
#else
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
#endif
  }

private:
#if defined(_WIN32)
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// Framed records waiting for the writer, in chunks of kChunkSize (a frame
// never spans two; a larger frame has a chunk of its own). A chunk that has
// been written is filled again, the last written first: a recording at a
// high rate copies into memory that is mapped and often still in the cache,
// and allocates nothing.
struct Chunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool sealed = false; // its frames were checksummed as they were copied in
  std::size_t room() const { return capacity - size; }
};

// The writer writes what has gathered this often at the latest (the format
// promises a second) ...
constexpr auto kFlushPeriod = std::chrono::milliseconds(250);
// ... and each chunk as soon as it is full. Fifteen blocks of samples fit one.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;
// A call that finds this much waiting (calls faster than the file, a slow
// disk) waits for the writer until half of it is written: woken once per
// four chunks, not per chunk (the system then tends to run both threads on
// one processor, one after the other), and with what the writer writes still
// recent enough to be in the cache. Twenty seconds of the card's full rate.
constexpr std::size_t kHighWater = std::size_t{8} << 20;
constexpr std::size_t kLowWater = kHighWater / 2;
// The writer checksums the frames of a chunk before writing it, unless it was
// this far behind when the chunk was begun: then the calls checksum as they
// copy (the bytes are in their cache, and the writer has no time to spare).
constexpr std::size_t kSealWater = 4 * kChunkSize;

struct Recorder {
  std::mutex fileMutex; // one writer at a time; taken before `mutex`
  std::mutex mutex;
  TraceFile file;
  std::string path;
  Clock::time_point start;
  std::unordered_map<std::uint64_t, Target> targets; // open file handles
  std::atomic<std::uint32_t> nextOrdinal{1};
  bool failed = false;   // nothing more is recorded
  bool stopping = false; // the writer writes what is left and ends
  // Framed records: the chunk that calls fill, and the full ones before it,
  // in order.
  Chunk filling;
  std::deque<Chunk> full;
  std::vector<Chunk> emptied; // written, to be filled again
  std::size_t waiting = 0;    // bytes framed and not yet written
  std::size_t blocked = 0;    // calls waiting for `waiting` to fall to kLowWater
  std::thread writer;
  bool writerTried = false; // started at the first record; without it, records are written inline
  std::condition_variable wake;      // a chunk is full, or the writer must stop
  std::condition_variable drained;   // `waiting` fell to kLowWater, or recording ended
  Recorder* retiredBefore = nullptr; // the list of ended recorders, see Retire
};

// Null while no trace is on: the one branch that every decorated call takes.
std::atomic<Recorder*> g_recorder{nullptr};
std::mutex g_startStop;
// Ended recorders, newest first (under g_startStop): each stays for the life of
// the process, and this list is what still holds it.
Recorder* g_retired = nullptr;

std::uint32_t ThreadId() {
#if defined(_WIN32)
  return static_cast<std::uint32_t>(::GetCurrentThreadId());
#else
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
#endif
}

std::uint32_t ProcessId() {
#if defined(_WIN32)
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

bool IsAbsolute(const std::string& path) {
#if defined(_WIN32)
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  return (path.size() >= 3 && letter(path[0]) && path[1] == ':' && slash(path[2])) ||
         (path.size() >= 2 && slash(path[0]) && slash(path[1]));
#else
  return !path.empty() && path[0] == '/';
#endif
}

void ErrorLine(const std::string& text) {
  const std::string line = "oxausb: " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::uint64_t Bits(const void* p) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

Target TargetOfPath(const char* path) {
  const std::size_t n = std::strlen(path);
  if (n >= 7 && path[n - 7] == '\\' && (path[n - 6] == 'P' || path[n - 6] == 'p') &&
      (path[n - 5] == 'I' || path[n - 5] == 'i') && (path[n - 4] == 'P' || path[n - 4] == 'p') &&
      (path[n - 3] == 'E' || path[n - 3] == 'e') && path[n - 2] == '0') {
    switch (path[n - 1]) {
    case '0':
      return Target::ReplyPipe;
    case '1':
      return Target::CommandPipe;
    case '2':
      return Target::DataPipe;
    default:
      break;
    }
  }
  return Target::Channel;
}

Target TargetOfHandle(Recorder& r, const void* handle) {
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.targets.find(Bits(handle));
  return it == r.targets.end() ? Target::Unknown : it->second;
}

// A closing handle leaves the table before the system may hand its value to
// another thread's open; otherwise that open's entry would be the one erased.
Target TakeTargetOfHandle(Recorder& r, const void* handle) {
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.targets.find(Bits(handle));
  if (it == r.targets.end()) {
    return Target::Unknown;
  }
  const Target target = it->second;
  r.targets.erase(it);
  return target;
}

struct Bytes {
  const void* data = nullptr;
  std::size_t size = 0;
};

Bytes TextBytes(const char* text) {
  return text == nullptr ? Bytes{} : Bytes{text, std::strlen(text)};
}

std::uint64_t SinceStart(const Recorder& r, Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - r.start).count());
}

// The call's timing: taken around the backend's call.
struct Timing {
  Clock::time_point begin = Clock::now();
  Clock::time_point end{};
  void Stop() { end = Clock::now(); }
};

// The calling thread's system id and number in this trace, asked once per
// thread and trace (the id is a system call on Linux).
struct ThreadNames {
  std::uint32_t id = 0;
  std::uint32_t ordinal = 0;
};

ThreadNames NamesOfThread(Recorder& r) {
  thread_local const Recorder* owner = nullptr;
  thread_local ThreadNames names;
  if (owner != &r) {
    owner = &r;
    names.id = ThreadId();
    names.ordinal = r.nextOrdinal.fetch_add(1, std::memory_order_relaxed);
  }
  return names;
}

// Fills in the checksum of each frame of a chunk that the calls left to the
// writer.
void Seal(Chunk& chunk) {
  std::uint8_t* p = chunk.data.get();
  std::size_t at = 0;
  while (at + oxatrace::kFrameOverhead <= chunk.size) {
    const std::size_t end = at + 4 + oxatrace::LoadLe32(p + at);
    oxatrace::StoreLe32(p + end, oxatrace::Crc32(p + at, end - at));
    at = end + 4;
  }
}

// Writes out the full chunks, and with `all` the one being filled: those
// there are now, not those that calls fill meanwhile. Called with
// r.fileMutex and `lock` held; holds them again on return, but not `lock`
// while the file is written, so calls go on meanwhile.
void WriteOutHolding(Recorder& r, std::unique_lock<std::mutex>& lock, bool all) {
  if (all && r.filling.size > 0) {
    try {
      r.full.push_back(std::move(r.filling));
      r.filling = Chunk{};
    } catch (...) {
      // No room to queue it: it is written with the next chunk.
    }
  }
  // Calls only add chunks after these.
  for (std::size_t chunks = r.full.size(); chunks > 0; --chunks) {
    Chunk chunk = std::move(r.full.front());
    r.full.pop_front();
    const bool skip = r.failed;
    lock.unlock();
    if (!chunk.sealed && !skip) {
      Seal(chunk);
    }
    const bool ok = skip || r.file.Append(chunk.data.get(), chunk.size);
    lock.lock();
    r.waiting -= chunk.size;
    chunk.size = 0;
    if (chunk.capacity == kChunkSize) {
      try {
        r.emptied.push_back(std::move(chunk));
      } catch (...) {
        // No room to keep it: it is freed.
      }
    }
    if (!ok && !r.failed) {
      r.failed = true;
      ErrorLine("the trace " + r.path + " could not be written; recording ends here");
    }
    if (r.blocked > 0 && (r.waiting <= kLowWater || r.failed)) {
      r.drained.notify_all();
    }
  }
}

void WriteOut(Recorder& r, bool all) {
  std::lock_guard<std::mutex> file(r.fileMutex);
  std::unique_lock<std::mutex> lock(r.mutex);
  WriteOutHolding(r, lock, all);
}

// The chunk being filled has no room for a frame of `size` bytes: it joins
// the full ones, and an emptied chunk (or a new one) takes its place. Throws
// std::bad_alloc, and then nothing has changed.
void NextChunk(Recorder& r, std::size_t size) {
  Chunk next;
  const bool reuse = size <= kChunkSize && !r.emptied.empty();
  if (!reuse) {
    const std::size_t capacity = size > kChunkSize ? size : kChunkSize;
    next.data.reset(new std::uint8_t[capacity]);
    next.capacity = capacity;
  }
  if (r.filling.size > 0) {
    r.full.push_back(std::move(r.filling));
    r.wake.notify_one();
  }
  if (reuse) {
    next = std::move(r.emptied.back());
    r.emptied.pop_back();
  }
  next.sealed = r.waiting >= kSealWater;
  r.filling = std::move(next);
}

void WriterLoop(Recorder& r) {
  std::unique_lock<std::mutex> lock(r.mutex);
  Clock::time_point lastAll = Clock::now();
  for (;;) {
    r.wake.wait_for(lock, kFlushPeriod, [&r] { return r.stopping || !r.full.empty(); });
    const bool last = r.stopping;
    // Full chunks at once; the one being filled once a period.
    const Clock::time_point now = Clock::now();
    const bool all = last || now - lastAll >= kFlushPeriod;
    if (all) {
      lastAll = now;
    }
    lock.unlock();
    WriteOut(r, all);
    if (last) {
      return;
    }
    lock.lock();
  }
}

// Started with the first record rather than in Start(): on Windows Start()
// runs while the library loads, under the loader's lock.
void StartWriter(Recorder& r) {
  r.writerTried = true;
#if defined(_WIN32)
  // The writer's code must stay mapped while it runs: the library is kept
  // loaded until the process ends, so its unloading is the process's exit,
  // after the system has ended the writer (nothing waits for it then).
  HMODULE self = nullptr;
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(&WriterLoop), &self) == FALSE) {
    return; // records are written inline
  }
#endif
  try {
    r.writer = std::thread(WriterLoop, std::ref(r));
  } catch (...) {
    // No thread: records are written inline.
  }
}

void Emit(Recorder& r, RecordFields fields, const Timing& timing, Bytes in, Bytes out,
          Bytes aux) noexcept {
#if defined(_WIN32)
  const DWORD savedError = ::GetLastError(); // the file's write must not change the caller's
#endif
  try {
    const ThreadNames names = NamesOfThread(r);
    fields.thread = names.id;
    fields.threadOrdinal = names.ordinal;
    fields.startNs = SinceStart(r, timing.begin);
    fields.durationNs = SinceStart(r, timing.end) - fields.startNs;
    const std::size_t payload = oxatrace::kRecordFixedSize + in.size + out.size + aux.size;
    if (payload <= oxatrace::kMaxPayload) {
      std::unique_lock<std::mutex> lock(r.mutex);
      if (!r.writerTried) {
        StartWriter(r);
      }
      const bool threaded = r.writer.joinable();
      if (threaded && r.waiting >= kHighWater) {
        ++r.blocked;
        while (!r.failed && !r.stopping && r.waiting > kLowWater) {
          r.drained.wait(lock);
        }
        --r.blocked;
      }
      if (!r.failed && !r.stopping) {
        const std::size_t frame = payload + oxatrace::kFrameOverhead;
        if (r.filling.room() < frame) {
          NextChunk(r, frame);
        }
        std::uint8_t* p = r.filling.data.get() + r.filling.size;
        r.filling.size += frame;
        r.waiting += frame;
        oxatrace::StoreLe32(p, static_cast<std::uint32_t>(payload));
        oxatrace::EncodeFixed(p + 4, fields, static_cast<std::uint32_t>(in.size),
                              static_cast<std::uint32_t>(out.size),
                              static_cast<std::uint32_t>(aux.size));
        std::size_t at = 4 + oxatrace::kRecordFixedSize;
        if (r.filling.sealed) {
          std::uint32_t crc = oxatrace::Crc32(p, at);
          for (const Bytes& section : {in, out, aux}) {
            if (section.size > 0) {
              crc = oxatrace::CopyCrc32(p + at, section.data, section.size, crc);
              at += section.size;
            }
          }
          oxatrace::StoreLe32(p + at, crc);
        } else {
          for (const Bytes& section : {in, out, aux}) {
            if (section.size > 0) {
              std::memcpy(p + at, section.data, section.size);
              at += section.size;
            }
          }
        }
        if (!threaded) {
          lock.unlock();
          WriteOut(r, true);
        }
      }
    }
  } catch (...) {
    // Out of memory for the frame: the call goes on unrecorded.
  }
#if defined(_WIN32)
  ::SetLastError(savedError);
#endif
}

DWORD ErrorAfter(bool ok) {
  return ok ? 0 : platform::GetLastError();
}

RecordFields Fields(Kind kind, Target target, bool ok) {
  RecordFields f;
  f.kind = kind;
  f.target = target;
  f.flags = ok ? oxatrace::kFlagOk : 0;
  f.error = ErrorAfter(ok);
  return f;
}

bool WriteHeader(Recorder& r) {
  const std::string version = std::string(OXAUSB_VERSION_TEXT).substr(0, oxatrace::kMaxVersionText);
  std::vector<std::uint8_t> h(oxatrace::kHeaderFixedSize + version.size() + 4);
  std::memcpy(h.data(), oxatrace::kMagic.data(), oxatrace::kMagic.size());
  oxatrace::StoreLe16(h.data() + 8, oxatrace::kFormatVersion);
  oxatrace::StoreLe16(h.data() + 10, static_cast<std::uint16_t>(h.size()));
  oxatrace::StoreLe32(h.data() + 12, ProcessId());
  const auto utc = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  oxatrace::StoreLe64(h.data() + 16, static_cast<std::uint64_t>(utc));
  h[24] = static_cast<std::uint8_t>(OXAUSB_TRACE_VARIANT);
  h[25] = static_cast<std::uint8_t>(sizeof(void*) * 8);
  h[26] = static_cast<std::uint8_t>(version.size());
  h[27] = 0;
  std::memcpy(h.data() + oxatrace::kHeaderFixedSize, version.data(), version.size());
  const std::size_t crcAt = h.size() - 4;
  oxatrace::StoreLe32(h.data() + crcAt, oxatrace::Crc32(h.data(), crcAt));
  return r.file.Append(h.data(), h.size());
}

// Ends a recording: the writer writes what is left and ends, then the file is
// closed. The object itself stays: a thread in the middle of a call (a
// monitor blocked in its read) may still reach it, and finds it closed.
void Retire(Recorder* r) {
  if (r == nullptr) {
    return;
  }
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->stopping = true;
    writer = std::move(r->writer);
    r->wake.notify_all();
    r->drained.notify_all();
  }
  if (writer.joinable()) {
    writer.join();
  }
  WriteOut(*r, true);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->failed = true;
  r->file.Close();
  r->filling = Chunk{};
  r->full.clear();
  r->emptied.clear();
  r->retiredBefore = g_retired;
  g_retired = r;
}

#if defined(_WIN32)
// The library unloads only as the process exits (StartWriter keeps it
// loaded), under the loader's lock, after the system has ended every other
// thread, the writer among them, perhaps while it held the lock. So nothing
// is joined, and the lock is taken only if it comes free soon.
void RetireAtExit(Recorder* r) {
  if (r == nullptr) {
    return;
  }
  std::unique_lock<std::mutex> file(r->fileMutex, std::defer_lock);
  std::unique_lock<std::mutex> lock(r->mutex, std::defer_lock);
  for (int tries = 0; !file.try_lock() || !lock.try_lock(); ++tries) {
    if (file.owns_lock()) {
      file.unlock();
    }
    if (tries == 100) {
      return; // the file keeps what was written
    }
    ::Sleep(10);
  }
  r->stopping = true;
  WriteOutHolding(*r, lock, true);
  r->failed = true;
  r->file.Close();
}
#endif

// OXAUSB_TRACE, read as the library loads.
[[maybe_unused]] const bool g_fromEnvironment = [] {
  const char* path = std::getenv("OXAUSB_TRACE");
  if (path != nullptr && *path != '\0') {
    Start(path);
  }
  return true;
}();

// What is left of the trace is written out as the library unloads (at exit).
struct WriteOutAtUnload {
  WriteOutAtUnload() = default;
  WriteOutAtUnload(const WriteOutAtUnload&) = delete;
  WriteOutAtUnload& operator=(const WriteOutAtUnload&) = delete;
  ~WriteOutAtUnload() {
#if defined(_WIN32)
    RetireAtExit(g_recorder.exchange(nullptr));
#else
    std::lock_guard<std::mutex> guard(g_startStop);
    Retire(g_recorder.exchange(nullptr));
#endif
  }
} g_writeOutAtUnload;

} // namespace

bool Start(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_startStop);
  Retire(g_recorder.exchange(nullptr));
  if (!IsAbsolute(path)) {
    ErrorLine("OXAUSB_TRACE=" + path + " is not an absolute path; not recording");
    return false;
  }
  auto recorder = std::make_unique<Recorder>();
  std::string why;
  if (!recorder->file.Create(path, why)) {
    ErrorLine("the trace " + path + " cannot be created (" + why + "); not recording");
    return false;
  }
  recorder->path = path;
  recorder->start = Clock::now();
  if (!WriteHeader(*recorder)) {
    ErrorLine("the trace " + path + " could not be written; not recording");
    return false;
  }
  g_recorder.store(recorder.release(), std::memory_order_release);
  return true;
}

void Stop() {
  std::lock_guard<std::mutex> guard(g_startStop);
  Retire(g_recorder.exchange(nullptr));
}

void Flush() {
  std::lock_guard<std::mutex> guard(g_startStop);
  Recorder* r = g_recorder.load(std::memory_order_acquire);
  if (r != nullptr) {
    WriteOut(*r, true);
  }
}

bool Active() {
  return g_recorder.load(std::memory_order_acquire) != nullptr;
}

} // namespace platform::recording

// ---- the decorated calls ------------------------------------------------------

namespace platform {

using oxatrace::Kind;
using oxatrace::Target;
using recording::Bytes;
using recording::g_recorder;
using recording::Recorder;
using recording::Timing;

namespace {

Recorder* ActiveRecorder() {
  return g_recorder.load(std::memory_order_acquire);
}

std::size_t PathLength(const char* path, std::size_t room) {
  std::size_t n = 0;
  while (n < room && path[n] != '\0') {
    ++n;
  }
  return n;
}

} // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                              DWORD Flags) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::SetupDiGetClassDevsA(ClassGuid, Enumerator, hwndParent, Flags);
  }
  Timing t;
  HDEVINFO set = backend::SetupDiGetClassDevsA(ClassGuid, Enumerator, hwndParent, Flags);
  t.Stop();
  auto f = recording::Fields(Kind::GetClassDevs, Target::None, set != INVALID_HANDLE_VALUE);
  f.result = recording::Bits(set);
  f.arg0 = Flags;
  recording::Emit(*r, f, t, Bytes{ClassGuid, ClassGuid != nullptr ? sizeof(GUID) : 0}, {}, {});
  return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::SetupDiEnumDeviceInterfaces(DeviceInfoSet, DeviceInfoData, InterfaceClassGuid,
                                                MemberIndex, DeviceInterfaceData);
  }
  Timing t;
  const BOOL ok = backend::SetupDiEnumDeviceInterfaces(
      DeviceInfoSet, DeviceInfoData, InterfaceClassGuid, MemberIndex, DeviceInterfaceData);
  t.Stop();
  auto f = recording::Fields(Kind::EnumInterfaces, Target::None, ok != FALSE);
  f.handle = recording::Bits(DeviceInfoSet);
  f.result = static_cast<std::uint64_t>(ok);
  f.arg0 = MemberIndex;
  recording::Emit(*r, f, t,
                  Bytes{InterfaceClassGuid, InterfaceClassGuid != nullptr ? sizeof(GUID) : 0}, {},
                  {});
  return ok;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::SetupDiGetDeviceInterfaceDetailA(
        DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
        DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
  }
  Timing t;
  const BOOL ok = backend::SetupDiGetDeviceInterfaceDetailA(
      DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
      RequiredSize, DeviceInfoData);
  t.Stop();
  auto f = recording::Fields(Kind::GetInterfaceDetail, Target::None, ok != FALSE);
  f.handle = recording::Bits(DeviceInfoSet);
  f.result = static_cast<std::uint64_t>(ok);
  f.arg0 = DeviceInterfaceDetailDataSize;
  f.arg1 = RequiredSize != nullptr ? *RequiredSize : 0;
  Bytes path;
  constexpr std::size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  if (ok != FALSE && DeviceInterfaceDetailData != nullptr &&
      DeviceInterfaceDetailDataSize > kPathOffset) {
    path = Bytes{DeviceInterfaceDetailData->DevicePath,
                 PathLength(DeviceInterfaceDetailData->DevicePath,
                            DeviceInterfaceDetailDataSize - kPathOffset)};
  }
  recording::Emit(*r, f, t, {}, path, {});
  return ok;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::SetupDiDestroyDeviceInfoList(DeviceInfoSet);
  }
  Timing t;
  const BOOL ok = backend::SetupDiDestroyDeviceInfoList(DeviceInfoSet);
  t.Stop();
  auto f = recording::Fields(Kind::DestroyInfoList, Target::None, ok != FALSE);
  f.handle = recording::Bits(DeviceInfoSet);
  f.result = static_cast<std::uint64_t>(ok);
  recording::Emit(*r, f, t, {}, {}, {});
  return ok;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                                dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
  }
  Timing t;
  HANDLE h = backend::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                                  dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
  t.Stop();
  const bool ok = h != INVALID_HANDLE_VALUE;
  const Target target = lpFileName != nullptr ? recording::TargetOfPath(lpFileName) : Target::None;
  auto f = recording::Fields(Kind::Open, target, ok);
  f.result = recording::Bits(h);
  f.arg0 = dwDesiredAccess;
  f.arg1 = dwFlagsAndAttributes;
  if (ok) {
    std::lock_guard<std::mutex> lock(r->mutex);
    try {
      r->targets[f.result] = target;
    } catch (...) {
      // The map could not grow: later calls on this handle show as unknown.
    }
  }
  recording::Emit(*r, f, t, recording::TextBytes(lpFileName), {}, {});
  return h;
}

BOOL CloseHandle(HANDLE hObject) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::CloseHandle(hObject);
  }
  // Only the library's files are the card's; events and threads close unrecorded.
  const Target target = recording::TakeTargetOfHandle(*r, hObject);
  Timing t;
  const BOOL ok = backend::CloseHandle(hObject);
  t.Stop();
  if (target == Target::Unknown) {
    return ok;
  }
  auto f = recording::Fields(Kind::Close, target, ok != FALSE);
  f.handle = recording::Bits(hObject);
  f.result = static_cast<std::uint64_t>(ok);
  if (ok == FALSE) {
    // Still open: the handle keeps its target.
    try {
      std::lock_guard<std::mutex> lock(r->mutex);
      r->targets.emplace(f.handle, target);
    } catch (...) {
    }
  }
  recording::Emit(*r, f, t, {}, {}, {});
  return ok;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                             lpOverlapped);
  }
  const Target target = recording::TargetOfHandle(*r, hFile);
  Timing t;
  const BOOL ok =
      backend::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
  t.Stop();
  auto f = recording::Fields(Kind::Read, target, ok != FALSE);
  f.handle = recording::Bits(hFile);
  f.result = static_cast<std::uint64_t>(ok);
  f.arg0 = nNumberOfBytesToRead;
  DWORD got = lpNumberOfBytesRead != nullptr ? *lpNumberOfBytesRead : 0;
  if (got > nNumberOfBytesToRead || lpBuffer == nullptr) {
    got = 0;
  }
  f.arg1 = got;
  recording::Emit(*r, f, t, {}, Bytes{lpBuffer, got}, {});
  return ok;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                              lpOverlapped);
  }
  const Target target = recording::TargetOfHandle(*r, hFile);
  Timing t;
  const BOOL ok = backend::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                                     lpOverlapped);
  t.Stop();
  auto f = recording::Fields(Kind::Write, target, ok != FALSE);
  f.handle = recording::Bits(hFile);
  f.result = static_cast<std::uint64_t>(ok);
  f.arg0 = nNumberOfBytesToWrite;
  f.arg1 = lpNumberOfBytesWritten != nullptr ? *lpNumberOfBytesWritten : 0;
  recording::Emit(*r, f, t, Bytes{lpBuffer, lpBuffer != nullptr ? nNumberOfBytesToWrite : 0u}, {},
                  {});
  return ok;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                    lpOutBuffer, nOutBufferSize, lpBytesReturned, lpOverlapped);
  }
  const Target target = recording::TargetOfHandle(*r, hDevice);
  Timing t;
  const BOOL ok =
      backend::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                               nOutBufferSize, lpBytesReturned, lpOverlapped);
  t.Stop();
  auto f = recording::Fields(Kind::Control, target, ok != FALSE);
  f.handle = recording::Bits(hDevice);
  f.result = static_cast<std::uint64_t>(ok);
  f.arg0 = dwIoControlCode;
  f.arg1 = nOutBufferSize;
  // A write request's block points at the bytes it sends (the sample-read
  // packet): those are recorded as the aux section.
  Bytes aux;
  constexpr std::size_t kRequestSize = sizeof(void*) == 4 ? 16u : 24u;
  if (dwIoControlCode == oxatrace::kControlWriteCode && lpInBuffer != nullptr &&
      nInBufferSize == kRequestSize) {
    const auto* block = static_cast<const std::uint8_t*>(lpInBuffer);
    const std::uint32_t length = oxatrace::LoadLe32(block + 4);
    const void* pointed = nullptr;
    std::memcpy(&pointed, block + 8, sizeof pointed);
    if (pointed != nullptr && length <= 64) {
      aux = Bytes{pointed, length};
    }
  }
  DWORD returned = lpBytesReturned != nullptr ? *lpBytesReturned : 0;
  if (returned > nOutBufferSize || lpOutBuffer == nullptr) {
    returned = 0;
  }
  recording::Emit(*r, f, t, Bytes{lpInBuffer, lpInBuffer != nullptr ? nInBufferSize : 0u},
                  Bytes{lpOutBuffer, returned}, aux);
  return ok;
}

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  Recorder* r = ActiveRecorder();
  if (r == nullptr) [[likely]] {
    return backend::MessageBoxA(hWnd, lpText, lpCaption, uType);
  }
  Timing t;
  const int result = backend::MessageBoxA(hWnd, lpText, lpCaption, uType);
  t.Stop();
  auto f = recording::Fields(Kind::Message, Target::None, result != 0);
  f.result = static_cast<std::uint64_t>(static_cast<std::uint32_t>(result));
  f.arg0 = uType;
  recording::Emit(*r, f, t, recording::TextBytes(lpText), {}, recording::TextBytes(lpCaption));
  return result;
}

} // namespace platform
