#include "wav_writer.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace oxatool {

namespace {

constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;
// The sizes of a stream whose length is not known: as large as they go.
constexpr std::uint32_t kStreamingSize = 0xFFFFFFFFu;

void put16(std::vector<char>& bytes, unsigned value) {
  bytes.push_back(static_cast<char>(value & 0xFF));
  bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::vector<char>& bytes, std::uint32_t value) {
  put16(bytes, value & 0xFFFF);
  put16(bytes, value >> 16);
}

void put_tag(std::vector<char>& bytes, const char (&tag)[5]) {
  bytes.insert(bytes.end(), tag, tag + 4);
}

} // namespace

WavWriter::WavWriter(const std::string& path, const StreamInfo& info)
    : path_(path), info_(info), out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) {
    throw std::runtime_error("cannot create '" + path + "'");
  }
  // A file that cannot seek (a pipe) keeps the streaming sizes of its first
  // header; a seekable one gets its sizes in finish().
  seekable_ = out_.tellp() != std::streampos(-1);
  header(seekable_ ? 0 : kStreamingSize);
  out_.flush(); // a valid file from the start, even if nothing follows
  if (!out_) {
    throw std::runtime_error("writing '" + path + "' failed");
  }
}

void WavWriter::header(std::uint32_t data_bytes) {
  const auto channels = static_cast<unsigned>(info_.scan_size());
  const auto rate = static_cast<std::uint32_t>(std::lround(info_.channel_rate()));
  std::vector<char> bytes;
  put_tag(bytes, "RIFF");
  put32(bytes, data_bytes > kMaxDataBytes ? kStreamingSize : 36 + data_bytes);
  put_tag(bytes, "WAVE");
  put_tag(bytes, "fmt ");
  put32(bytes, 16);
  put16(bytes, 1); // PCM
  put16(bytes, channels);
  put32(bytes, rate);
  put32(bytes, rate * channels * 2);
  put16(bytes, channels * 2);
  put16(bytes, 16);
  put_tag(bytes, "data");
  put32(bytes, data_bytes);
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WavWriter::write(std::span<const std::uint16_t> samples) {
  if (data_bytes_ + samples.size() * 2 > kMaxDataBytes) {
    throw std::runtime_error("'" + path_ + "' has reached the 4 GiB limit of a WAV file");
  }
  std::vector<char> bytes;
  bytes.reserve(samples.size() * 2);
  for (std::uint16_t code : samples) {
    put16(bytes, code ^ 0x8000u); // offset binary to two's complement
  }
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  data_bytes_ += bytes.size();
  if (!out_) {
    throw std::runtime_error("writing '" + path_ + "' failed");
  }
}

void WavWriter::finish(const RunSummary& /*summary*/) {
  if (seekable_ && out_) {
    out_.seekp(0);
    if (out_) {
      header(static_cast<std::uint32_t>(data_bytes_));
    } else {
      out_.clear();
      seekable_ = false;
    }
  }
  if (!seekable_) {
    note_ = "'" + path_ + "' cannot seek: its WAV header keeps the streaming sizes (0xFFFFFFFF)";
  }
  out_.close();
  if (!out_) {
    throw std::runtime_error("writing '" + path_ + "' failed");
  }
}

} // namespace oxatool
