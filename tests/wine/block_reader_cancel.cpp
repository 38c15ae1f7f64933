// The tool's reading thread (tools/run/block_reader) over a read blocked in
// the system: ReadFile on a pipe whose writing end stays open and silent, for
// an anonymous pipe (CreatePipe) and a named one. One block is there to read
// first; the second read blocks until cancel() ends it with
// ERROR_OPERATION_ABORTED (CancelSynchronousIo). Then the reads are done, a
// cancel with no read in progress is refused, the reader's thread ends, and
// the process holds as many handles as before.
//
//   block_reader_cancel
#include "run/block_reader.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using oxatool::BlockReader;
using Clock = BlockReader::Clock;

int failures = 0;

#define CHECK(condition)                                                                           \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: %s: failed: %s\n", __FILE__, __LINE__, kind, #condition);       \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (false)

// The handles this process holds. Wine's GetProcessHandleCount says 0: there
// the handle values are counted (they are multiples of 4, from 4).
unsigned long open_handles() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
    return count;
  }
  unsigned long open = 0;
  DWORD flags = 0;
  for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
    open += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1u : 0u;
  }
  return open;
}

// Both ends of a pipe, closed on every path.
struct Pipe {
  HANDLE read = INVALID_HANDLE_VALUE;
  HANDLE write = INVALID_HANDLE_VALUE;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (HANDLE h : {read, write}) {
      if (h != INVALID_HANDLE_VALUE && h != nullptr) {
        CloseHandle(h);
      }
    }
  }
  bool open() const {
    return read != INVALID_HANDLE_VALUE && read != nullptr && write != INVALID_HANDLE_VALUE &&
           write != nullptr;
  }
};

void open_pipe(Pipe& pipe, bool named) {
  if (!named) {
    if (!CreatePipe(&pipe.read, &pipe.write, nullptr, 0)) {
      pipe.read = pipe.write = INVALID_HANDLE_VALUE;
    }
    return;
  }
  const std::string name =
      "\\\\.\\pipe\\oxausb-block-reader-" + std::to_string(GetCurrentProcessId());
  pipe.write = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                4096, 4096, 0, nullptr);
  if (pipe.write != INVALID_HANDLE_VALUE) {
    pipe.read = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
}

void run(const char* kind, bool named) {
  Pipe pipe;
  open_pipe(pipe, named);
  CHECK(pipe.open());
  if (!pipe.open()) {
    return;
  }
  constexpr std::uint16_t kBlock = 64;
  std::uint16_t first[kBlock];
  for (std::uint16_t i = 0; i < kBlock; ++i) {
    first[i] = static_cast<std::uint16_t>(0x5A00 + i);
  }
  DWORD written = 0;
  CHECK(WriteFile(pipe.write, first, sizeof first, &written, nullptr) && written == sizeof first);

  std::atomic<int> reads{0};
  std::atomic<DWORD> last_error{0};
  const HANDLE from = pipe.read;
  {
    // A read that did not fill its block fails it (status 1), which ends the reads.
    BlockReader reader(
        [&](std::uint16_t* samples, std::uint16_t count, unsigned char* status) {
          DWORD got = 0;
          const BOOL ok = ReadFile(from, samples, count * 2u, &got, nullptr);
          last_error = ok ? 0 : GetLastError();
          ++reads;
          *status = ok && got == count * 2u ? 0 : 1;
        },
        kBlock, 0, 4);
    const auto late = [](Clock::time_point started, std::uint16_t) {
      return started + std::chrono::milliseconds(300);
    };

    CHECK(reader.next(late) == BlockReader::Wait::Block);
    CHECK(reader.block().status == 0 && reader.block().samples.size() == kBlock &&
          reader.block().samples[kBlock - 1] == first[kBlock - 1]);
    // The second read finds nothing and blocks.
    CHECK(reader.next(late) == BlockReader::Wait::Late);
    CHECK(reader.busy());

    // A cancel that comes before the thread has entered ReadFile finds no
    // read to end (false): asked again until one is ended.
    bool cancelled = false;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    while (!(cancelled = reader.cancel()) && Clock::now() < give_up) {
      Sleep(50);
    }
    CHECK(cancelled);
    CHECK(reader.wait_idle(Clock::now() + std::chrono::seconds(10)));
    CHECK(reads == 2);
    CHECK(last_error == ERROR_OPERATION_ABORTED);

    // The failed read is handed on, then no more come.
    CHECK(reader.next(late) == BlockReader::Wait::Block);
    CHECK(reader.block().status == 1);
    CHECK(reader.next(late) == BlockReader::Wait::Done);
    CHECK(!reader.busy());
    CHECK(!reader.cancel());
  } // joins the thread: a read still blocked would leave it (and its handle) behind
  CHECK(reads == 2);
}

} // namespace

int main() {
  // A first round makes what the C runtime and Wine keep for the process;
  // Wine makes one more handle of its own at some point of a later round. Six
  // readers after it must leave at most that one: a reader's thread handle or
  // a pipe left open would leave six or more.
  run("anonymous pipe", false);
  run("named pipe", true);
  const unsigned long handles_before = open_handles();
  for (int round = 0; round < 3; ++round) {
    run("anonymous pipe", false);
    run("named pipe", true);
  }
  const unsigned long handles_after = open_handles();
  if (handles_after > handles_before + 1) {
    std::fprintf(stderr, "%lu handles before, %lu after\n", handles_before, handles_after);
    ++failures;
  }
  if (failures != 0) {
    std::fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
