#include "scope/server/sample_ring.h"

#include <stdexcept>

namespace oxatool::scope {

SampleRing::SampleRing(std::size_t capacity)
    : capacity_(capacity), mask_(capacity - 1),
      slots_(std::make_unique<std::atomic<std::uint16_t>[]>(capacity)) {
  if (capacity == 0 || (capacity & mask_) != 0) {
    throw std::invalid_argument("SampleRing: capacity must be a power of two");
  }
}

void SampleRing::write(std::span<const std::uint16_t> samples) {
  const std::uint64_t start = end_.load(std::memory_order_relaxed);
  // Claim first (sequentially consistent, like the readers' check), so that a
  // reader who copied a slot about to be overwritten sees the claim.
  claimed_.store(start + samples.size(), std::memory_order_seq_cst);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    slots_[static_cast<std::size_t>((start + i) & mask_)].store(samples[i],
                                                                std::memory_order_relaxed);
  }
  end_.store(start + samples.size(), std::memory_order_seq_cst);
}

void SampleRing::clear() {
  claimed_.store(0, std::memory_order_seq_cst);
  end_.store(0, std::memory_order_seq_cst);
}

std::uint64_t SampleRing::oldest() const {
  const std::uint64_t claimed = claimed_.load(std::memory_order_seq_cst);
  return claimed > capacity_ ? claimed - capacity_ : 0;
}

bool SampleRing::read(std::uint64_t from, std::span<std::uint16_t> out) const {
  const std::uint64_t end = end_.load(std::memory_order_seq_cst);
  if (from + out.size() > end || from < oldest()) {
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = slots_[static_cast<std::size_t>((from + i) & mask_)].load(std::memory_order_relaxed);
  }
  // Whatever the writer claimed since may have overwritten what was copied.
  return from >= oldest() && end_.load(std::memory_order_seq_cst) >= end;
}

} // namespace oxatool::scope
