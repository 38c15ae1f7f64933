// WAV: 16-bit PCM, one WAV channel per card channel, at the rate of each
// channel. The codes are stored as signed samples (code - 32768), so 0 is
// 0 V. The header's sizes are written when the file is finished; a file that
// cannot seek (a pipe) keeps the streaming sizes (0xFFFFFFFF) instead.
#include "output/file_formats.h"

#include <cmath>
#include <vector>

namespace oxatool {

namespace {

constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;
// The sizes of a stream whose length is not known: as large as they go.
constexpr std::uint32_t kStreamingSize = 0xFFFFFFFFu;

void put16(std::vector<unsigned char>& bytes, unsigned value) {
  bytes.push_back(static_cast<unsigned char>(value & 0xFF));
  bytes.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

void put32(std::vector<unsigned char>& bytes, std::uint32_t value) {
  put16(bytes, value & 0xFFFF);
  put16(bytes, value >> 16);
}

void put_tag(std::vector<unsigned char>& bytes, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<unsigned char>(tag[i]));
  }
}

class WavWriter : public SampleSink {
public:
  WavWriter(std::unique_ptr<OutputFile> file, const StreamInfo& info)
      : file_(std::move(file)), info_(info) {
    const auto bytes = header(file_->seekable() ? 0 : kStreamingSize);
    file_->write(bytes.data(), bytes.size());
    file_->flush(); // a valid file from the start, even if nothing follows
  }

  void write(std::span<const std::uint16_t> samples) override {
    if (data_bytes_ + samples.size() * 2 > kMaxDataBytes) {
      throw FileError(output_name(file_->path()) + " has reached the 4 GiB limit of a WAV file");
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(samples.size() * 2);
    for (std::uint16_t code : samples) {
      put16(bytes, code ^ 0x8000u); // offset binary to two's complement
    }
    file_->write(bytes.data(), bytes.size());
    data_bytes_ += bytes.size();
  }

  void finish(const RunSummary& /*summary*/) override {
    const auto bytes = header(static_cast<std::uint32_t>(data_bytes_));
    if (!file_->rewrite_start(bytes.data(), bytes.size())) {
      note_ = output_name(file_->path()) +
              " cannot seek: its WAV header keeps the streaming sizes (0xFFFFFFFF)";
    }
    file_->close();
  }

  std::string note() const override { return note_; }

private:
  std::vector<unsigned char> header(std::uint32_t data_bytes) const {
    const auto channels = static_cast<unsigned>(info_.scan_size());
    const auto rate = static_cast<std::uint32_t>(std::lround(info_.channel_rate()));
    std::vector<unsigned char> bytes;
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
    return bytes;
  }

  std::unique_ptr<OutputFile> file_;
  StreamInfo info_;
  std::uint64_t data_bytes_ = 0;
  std::string note_;
};

[[maybe_unused]] const bool kRegistered = register_file_format(
    {"wav",
     {"wav"},
     "16-bit PCM, one WAV channel per card channel, samples stored as code - 32768",
     false,
     kMaxDataBytes / 2,
     [](std::unique_ptr<OutputFile> file, const StreamInfo& info,
        const FormatOptions& /*options*/) -> std::unique_ptr<SampleSink> {
       return std::make_unique<WavWriter>(std::move(file), info);
     }});

} // namespace

} // namespace oxatool
