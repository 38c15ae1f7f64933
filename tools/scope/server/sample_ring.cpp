#include "scope/server/sample_ring.h"

#include <stdexcept>

namespace oxatool::scope {

SampleRing::SampleRing(std::size_t capacity)
    : capacity_(capacity), word_mask_(capacity / kPerWord - 1),
      words_(std::make_unique<std::atomic<std::uint64_t>[]>(capacity / kPerWord)) {
  if (capacity < kPerWord || (capacity & (capacity - 1)) != 0) {
    throw std::invalid_argument("SampleRing: capacity must be a power of two, at least 4");
  }
}

void SampleRing::write(std::span<const std::uint16_t> samples) {
  const std::uint64_t start = end_.load(std::memory_order_relaxed);
  // Claim first (sequentially consistent, like the readers' check), so that a
  // reader who copied a slot about to be overwritten sees the claim.
  claimed_.store(start + samples.size(), std::memory_order_seq_cst);
  std::uint64_t at = start;
  std::size_t i = 0;
  // A word begun by the last write keeps its samples: this is the only
  // writer, so its own relaxed load of the word is current.
  while (i < samples.size() && at % kPerWord != 0) {
    auto& word = words_[static_cast<std::size_t>(at / kPerWord) & word_mask_];
    const unsigned shift = static_cast<unsigned>(at % kPerWord) * 16;
    const std::uint64_t kept = word.load(std::memory_order_relaxed) & ~(0xFFFFull << shift);
    word.store(kept | std::uint64_t{samples[i]} << shift, std::memory_order_relaxed);
    ++i;
    ++at;
  }
  for (; i + kPerWord <= samples.size(); i += kPerWord, at += kPerWord) {
    const std::uint64_t value = std::uint64_t{samples[i]} | std::uint64_t{samples[i + 1]} << 16 |
                                std::uint64_t{samples[i + 2]} << 32 |
                                std::uint64_t{samples[i + 3]} << 48;
    words_[static_cast<std::size_t>(at / kPerWord) & word_mask_].store(value,
                                                                       std::memory_order_relaxed);
  }
  if (i < samples.size()) {
    // The last word's further samples come with the next write.
    std::uint64_t value = 0;
    for (unsigned k = 0; i < samples.size(); ++i, ++k) {
      value |= std::uint64_t{samples[i]} << (16 * k);
    }
    words_[static_cast<std::size_t>(at / kPerWord) & word_mask_].store(value,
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
  std::uint16_t* to = out.data();
  std::uint16_t* const stop = to + out.size();
  std::uint64_t word_index = from / kPerWord;
  unsigned lane = static_cast<unsigned>(from % kPerWord);
  while (to < stop) {
    std::uint64_t word = words_[static_cast<std::size_t>(word_index++) & word_mask_].load(
                             std::memory_order_relaxed) >>
                         (16 * lane);
    for (; lane < kPerWord && to < stop; ++lane, word >>= 16) {
      *to++ = static_cast<std::uint16_t>(word);
    }
    lane = 0;
  }
  // Whatever the writer claimed since may have overwritten what was copied.
  return from >= oldest() && end_.load(std::memory_order_seq_cst) >= end;
}

} // namespace oxatool::scope
