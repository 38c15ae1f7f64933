// Reads sample blocks on a thread of its own, so that a block that never
// comes (the card stopped sending) cannot hang the caller: the caller waits
// with a deadline, and on a stall cancels the read where the system can.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace oxatool {

class BlockReader {
public:
  using Clock = std::chrono::steady_clock;
  // GetData or GetDataOnce: reads `count` samples into `samples`.
  using ReadFunction =
      std::function<void(std::uint16_t* samples, std::uint16_t count, unsigned char* status)>;

  explicit BlockReader(ReadFunction read);
  // Joins the thread; a thread still blocked in a read is left to end with
  // the process.
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Starts one read into `samples`; the previous one must have returned.
  void start(std::uint16_t* samples, std::uint16_t count);
  // Waits until the read returns (true) or `deadline` passes (false).
  bool wait_until(Clock::time_point deadline);
  bool busy() const;
  // The status of the read that returned last.
  unsigned char status() const;
  // When the read in progress (or the last one) began.
  Clock::time_point started() const;
  // Cancels the read in progress where the system allows it (on Windows
  // CancelSynchronousIo; a read of the simulated card also ends when its
  // session's pipe is closed, which StopAD does). True when it was asked to.
  bool cancel();

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

} // namespace oxatool
