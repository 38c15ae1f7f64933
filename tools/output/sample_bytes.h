// Samples as the bytes of a file, a whole block at once: on a little-endian
// host the words are written as they are.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace oxatool {

// The words of `samples`, each XOR `flip`, as little-endian bytes; `buffer`
// is reused from block to block (untouched when nothing changes).
inline std::span<const std::uint8_t> little_endian_words(std::span<const std::uint16_t> samples,
                                                         std::vector<std::uint16_t>& buffer,
                                                         std::uint16_t flip = 0) {
  if constexpr (std::endian::native == std::endian::little) {
    if (flip == 0) {
      return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2};
    }
  }
  buffer.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto word = static_cast<std::uint16_t>(samples[i] ^ flip);
    if constexpr (std::endian::native == std::endian::little) {
      buffer[i] = word;
    } else {
      buffer[i] = static_cast<std::uint16_t>((word >> 8) | (word << 8));
    }
  }
  return {reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size() * 2};
}

} // namespace oxatool
