// The last few seconds of samples, shared between the acquisition thread
// (the only writer) and the pages' stream threads (readers). The writer never
// waits: readers copy without a lock and then check that what they copied was
// not overwritten meanwhile; a reader that fell that far behind loses a frame,
// never the writer a sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace oxatool::scope {

class SampleRing {
public:
  // `capacity` samples (all channels together), a power of two, at least 4.
  explicit SampleRing(std::size_t capacity);

  // Only the acquisition thread writes.
  void write(std::span<const std::uint16_t> samples);
  // Forgets everything: a new session starts at sample 0 again.
  void clear();

  // Samples written so far, since the last clear.
  std::uint64_t written() const { return end_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return capacity_; }
  // The oldest sample index that may still be read.
  std::uint64_t oldest() const;
  // Copies samples [from, from + out.size()). False when that range is not
  // (or no longer) held; `out` is then undefined.
  bool read(std::uint64_t from, std::span<std::uint16_t> out) const;

private:
  // Four samples to a word, sample i in bits 16 * (i % 4) of word i / 4:
  // a copy then moves words, not samples one by one.
  static constexpr std::size_t kPerWord = 4;
  std::size_t capacity_;
  std::size_t word_mask_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  // Samples below `end_` are complete; the writer claims up to `claimed_`
  // before it overwrites older slots.
  std::atomic<std::uint64_t> end_{0};
  std::atomic<std::uint64_t> claimed_{0};
};

} // namespace oxatool::scope
