// Reads sample blocks on a thread of its own, ahead of their use into a ring
// of buffers, so that a block that never comes (the card stopped sending)
// cannot hang the caller: the caller waits with a deadline and, on a stall,
// cancels the read where the system can. The two sides wake each other
// seldom, since a thread's wake-up costs about as much as a block's read: the
// reader sleeps only when the ring is full and goes on once half of it is
// free; the caller sleeps while it is empty, at most a tick (0.25 s) or until
// the read in progress is late, and is woken early only when half the ring
// waits or the reads end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace oxatool {

class BlockReader {
public:
  using Clock = std::chrono::steady_clock;
  // GetData or GetDataOnce: reads `count` samples into `samples`.
  using ReadFunction =
      std::function<void(std::uint16_t* samples, std::uint16_t count, unsigned char* status)>;

  // One or more blocks read one after another: several only when each read
  // well (status 0), so that a fast card's blocks are written together.
  struct Block {
    std::span<const std::uint16_t> samples;
    unsigned char status = 0;
    std::size_t blocks = 1;
  };

  // Reads blocks of `block` samples (the last one shorter) until `total`
  // samples (0: until stop()), into `depth` buffers. The first read begins at
  // once. `stop_before_read`, when given, is asked before each read: true
  // stops the reads as stop() does, without waiting for the caller to wake.
  // A sleeping caller is woken once `wake_caller_at` blocks wait (0: half the
  // ring): 1 hands each block on at once and keeps the whole ring as slack
  // for a caller that is slow now and then.
  BlockReader(ReadFunction read, std::uint16_t block, std::uint64_t total, std::size_t depth,
              std::function<bool()> stop_before_read = {}, std::size_t wake_caller_at = 0);
  // Ends the thread; a thread still blocked in a read is left to end with the
  // process.
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  enum class Wait { Block, Late, Done };
  // When the read in progress, begun at `started` for `count` samples, is late.
  using LateAt = std::function<Clock::time_point(Clock::time_point started, std::uint16_t count)>;
  // Waits for the next block: Block (then block() holds it until release()),
  // Late once the read in progress is past `late_at` (asked at every wake-up,
  // at least every tick, and woken for), or Done when no more will come.
  Wait next(const LateAt& late_at);
  const Block& block() const { return current_; }
  // The block given by next() may be overwritten.
  void release();
  // No read begins after the one in progress; a read that failed stops them too.
  void stop();
  // A read is in progress.
  bool busy() const;
  // Waits until no read is in progress (true) or `deadline` passes (false).
  bool wait_idle(Clock::time_point deadline);
  // When the read in progress began, and its length.
  std::pair<Clock::time_point, std::uint16_t> reading() const;
  // Cancels the read in progress where the system allows it (on Windows
  // CancelSynchronousIo; a read of the simulated card also ends when its
  // session's pipe is closed, which StopAD does). True when it was asked to.
  bool cancel();

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Block current_;
  bool holding_ = false;
};

} // namespace oxatool
