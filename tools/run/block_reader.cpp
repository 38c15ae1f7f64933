#include "run/block_reader.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace oxatool {

namespace {

// How long the caller sleeps at most while it waits for a block: what a block
// may wait in the ring before it is written, and how often a stop request is
// seen while a read is late. Each wake-up of the caller costs about a block's
// read at the card's full rate, so it is kept to four a second.
constexpr std::chrono::milliseconds kCallerTick{250};

} // namespace

// Shared with the thread, which may outlive the reader when it is stuck.
struct BlockReader::Shared {
  ReadFunction read;
  std::function<bool()> stop_before_read;
  std::uint16_t block = 0;
  std::uint64_t total = 0;
  std::uint64_t asked = 0; // samples of the reads begun
  std::size_t depth = 0;
  std::size_t wake_caller_at = 1;     // waiting blocks that wake a sleeping caller
  std::vector<std::uint16_t> storage; // `depth` buffers of `block` samples, one after another
  std::vector<std::uint16_t> counts;
  std::vector<unsigned char> statuses;
  std::size_t first = 0;  // the oldest filled buffer
  std::size_t filled = 0; // buffers holding a block, from `first`
  std::size_t held = 0;   // of them, the caller holds this many

  std::mutex lock;
  std::condition_variable reader_wakes, caller_wakes;
  bool reader_asleep = false, caller_asleep = false;
  bool reading = false; // a read is in progress
  bool stopped = false; // no read begins any more
  bool quit = false;
  Clock::time_point started{};
  std::uint16_t reading_count = 0;
  std::thread thread;
#if defined(_WIN32)
  HANDLE thread_handle = nullptr; // for CancelSynchronousIo
  ~Shared() {
    if (thread_handle != nullptr) {
      CloseHandle(thread_handle);
    }
  }
#endif

  bool more() const {
    return !stopped && (total == 0 || asked < total);
  }
  std::size_t free_buffers() const {
    return depth - filled;
  }
  std::uint16_t* buffer(std::size_t slot) {
    return storage.data() + slot * block;
  }

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      if (!stopped && stop_before_read && stop_before_read()) {
        stopped = true;
      }
      if (quit || !more()) {
        break;
      }
      if (free_buffers() == 0) {
        // Full: sleep until half the ring is free, so that a fast card wakes
        // the caller's side seldom.
        reader_asleep = true;
        reader_wakes.wait(guard,
                          [&] { return quit || stopped || free_buffers() >= (depth + 1) / 2; });
        reader_asleep = false;
        continue;
      }
      const std::size_t slot = (first + filled) % depth;
      const auto count = static_cast<std::uint16_t>(
          total == 0 ? block : std::min<std::uint64_t>(block, total - asked));
      asked += count;
      reading = true;
      reading_count = count;
      started = Clock::now();
      std::uint16_t* into = buffer(slot);
      guard.unlock();
      unsigned char status = 0;
      read(into, count, &status);
      guard.lock();
      reading = false;
      counts[slot] = count;
      statuses[slot] = status;
      ++filled;
      if (status != 0 && status != 102) {
        stopped = true; // the run ends on a failed read
      }
      // A caller that sleeps wakes by itself within kCallerTick; it is woken
      // early only when wake_caller_at blocks (half the ring) wait or the reads end (a card faster
      // than half the ring per tick), so that a card at its full rate wakes
      // it never.
      if (caller_asleep && (filled >= wake_caller_at || stopped || !more())) {
        // Told after the lock is let go, so that the caller does not wake
        // only to wait for it.
        guard.unlock();
        caller_wakes.notify_all();
        guard.lock();
      }
    }
    reading = false;
    guard.unlock();
    caller_wakes.notify_all();
  }
};

BlockReader::BlockReader(ReadFunction read, std::uint16_t block, std::uint64_t total,
                         std::size_t depth, std::function<bool()> stop_before_read,
                         std::size_t wake_caller_at)
    : shared_(std::make_shared<Shared>()) {
  shared_->read = std::move(read);
  shared_->stop_before_read = std::move(stop_before_read);
  shared_->block = block;
  shared_->total = total;
  shared_->depth = depth;
  shared_->wake_caller_at =
      std::clamp<std::size_t>(wake_caller_at == 0 ? (depth + 1) / 2 : wake_caller_at, 1, depth);
  shared_->storage.assign(depth * block, 0);
  shared_->counts.assign(depth, 0);
  shared_->statuses.assign(depth, 0);
  std::shared_ptr<Shared> shared = shared_;
  shared_->thread = std::thread([shared] {
#if defined(_WIN32)
    {
      // A real handle of this thread (GetCurrentThread is a pseudo-handle).
      std::lock_guard g(shared->lock);
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                      &shared->thread_handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
#endif
    shared->run();
  });
}

BlockReader::~BlockReader() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->quit = true;
    shared_->reader_wakes.notify_all();
    if (shared_->reading) {
      shared_->thread.detach(); // blocked in the library: it ends with the process
      return;
    }
  }
  shared_->thread.join();
}

BlockReader::Wait BlockReader::next(const LateAt& late_at) {
  release();
  Shared& s = *shared_;
  std::unique_lock guard(s.lock);
  for (;;) {
    if (s.filled > 0) {
      // The blocks that are ready and lie one after another in the ring go
      // out as one: whole blocks that read well, and the first of any other.
      const std::size_t slot = s.first;
      std::size_t blocks = 1;
      std::size_t samples = s.counts[slot];
      while (s.statuses[slot] == 0 && blocks < s.filled && slot + blocks < s.depth &&
             s.counts[slot + blocks - 1] == s.block && s.statuses[slot + blocks] == 0) {
        samples += s.counts[slot + blocks];
        ++blocks;
      }
      current_.samples = std::span(s.buffer(slot), samples);
      current_.status = s.statuses[slot];
      current_.blocks = blocks;
      s.held = blocks;
      holding_ = true;
      return Wait::Block;
    }
    if (!s.reading && !s.more()) {
      return Wait::Done;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + kCallerTick;
    if (s.reading) {
      const Clock::time_point late = late_at(s.started, s.reading_count);
      if (now >= late) {
        return Wait::Late;
      }
      wake = std::min(wake, late);
    }
    s.caller_asleep = true;
    s.caller_wakes.wait_until(guard, wake);
    s.caller_asleep = false;
  }
}

void BlockReader::release() {
  if (!holding_) {
    return;
  }
  Shared& s = *shared_;
  std::unique_lock guard(s.lock);
  s.first = (s.first + s.held) % s.depth;
  s.filled -= s.held;
  s.held = 0;
  holding_ = false;
  if (s.reader_asleep && s.free_buffers() >= (s.depth + 1) / 2) {
    guard.unlock();
    s.reader_wakes.notify_all();
  }
}

void BlockReader::stop() {
  std::lock_guard guard(shared_->lock);
  shared_->stopped = true;
  shared_->reader_wakes.notify_all();
}

bool BlockReader::busy() const {
  std::lock_guard guard(shared_->lock);
  return shared_->reading;
}

bool BlockReader::wait_idle(Clock::time_point deadline) {
  std::unique_lock guard(shared_->lock);
  shared_->caller_asleep = true;
  const bool idle =
      shared_->caller_wakes.wait_until(guard, deadline, [&] { return !shared_->reading; });
  shared_->caller_asleep = false;
  return idle;
}

std::pair<BlockReader::Clock::time_point, std::uint16_t> BlockReader::reading() const {
  std::lock_guard guard(shared_->lock);
  return {shared_->started, shared_->reading_count};
}

bool BlockReader::cancel() {
#if defined(_WIN32)
  std::lock_guard guard(shared_->lock);
  return shared_->reading && shared_->thread_handle != nullptr &&
         CancelSynchronousIo(shared_->thread_handle) != 0;
#else
  return false; // no system call reaches a read blocked in another thread
#endif
}

} // namespace oxatool
