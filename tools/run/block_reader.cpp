#include "run/block_reader.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace oxatool {

// Shared with the thread, which may outlive the reader when it is stuck.
struct BlockReader::Shared {
  ReadFunction read;
  std::mutex lock;
  std::condition_variable changed;
  std::uint16_t* samples = nullptr;
  std::uint16_t count = 0;
  bool requested = false; // a read is asked for or in progress
  bool quit = false;
  unsigned char status = 0;
  Clock::time_point started{};
  std::thread thread;
#if defined(_WIN32)
  HANDLE thread_handle = nullptr; // for CancelSynchronousIo
  ~Shared() {
    if (thread_handle != nullptr) {
      CloseHandle(thread_handle);
    }
  }
#endif

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return requested || quit; });
      if (!requested) {
        return;
      }
      std::uint16_t* into = samples;
      const std::uint16_t n = count;
      guard.unlock();
      unsigned char result = 0;
      read(into, n, &result);
      guard.lock();
      status = result;
      requested = false;
      changed.notify_all();
    }
  }
};

BlockReader::BlockReader(ReadFunction read) : shared_(std::make_shared<Shared>()) {
  shared_->read = std::move(read);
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
    shared_->changed.notify_all();
    if (shared_->requested) {
      shared_->thread.detach(); // blocked in the library: it ends with the process
      return;
    }
  }
  shared_->thread.join();
}

void BlockReader::start(std::uint16_t* samples, std::uint16_t count) {
  std::lock_guard guard(shared_->lock);
  shared_->samples = samples;
  shared_->count = count;
  shared_->requested = true;
  shared_->started = Clock::now();
  shared_->changed.notify_all();
}

bool BlockReader::wait_until(Clock::time_point deadline) {
  std::unique_lock guard(shared_->lock);
  return shared_->changed.wait_until(guard, deadline, [&] { return !shared_->requested; });
}

bool BlockReader::busy() const {
  std::lock_guard guard(shared_->lock);
  return shared_->requested;
}

unsigned char BlockReader::status() const {
  std::lock_guard guard(shared_->lock);
  return shared_->status;
}

BlockReader::Clock::time_point BlockReader::started() const {
  std::lock_guard guard(shared_->lock);
  return shared_->started;
}

bool BlockReader::cancel() {
#if defined(_WIN32)
  std::lock_guard guard(shared_->lock);
  return shared_->requested && shared_->thread_handle != nullptr &&
         CancelSynchronousIo(shared_->thread_handle) != 0;
#else
  return false; // no system call reaches a read blocked in another thread
#endif
}

} // namespace oxatool
