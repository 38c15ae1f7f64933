// WAV: 16-bit PCM, one WAV channel per card channel, at the rate of each
// channel. The codes are stored as signed samples (code - 32768), so 0 is
// 0 V. The header's sizes are brought up to date at every checkpoint and when
// the file is finished, where the stream started; a file that cannot seek (a
// pipe) keeps the streaming sizes (0xFFFFFFFF) instead.
#include "output/file_formats.h"
#include "output/sample_bytes.h"

#include <algorithm>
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
  WavWriter(std::unique_ptr<OutputFile> file, const StreamInfo& info, std::uint64_t max_data_bytes)
      : file_(std::move(file)), info_(info), scan_bytes_(2 * info.scan_size()),
        max_data_bytes_(max_data_bytes) {}

  void begin() override {
    file_->begin();
    const auto bytes = header(file_->seekable() ? 0 : kStreamingSize);
    file_->write(bytes.data(),
                 bytes.size()); // a valid file from the start, even if nothing follows
  }

  void write(std::span<const std::uint16_t> samples) override {
    // The whole scans that still fit go in, so that the file ends at its limit.
    const std::uint64_t room = (max_data_bytes_ - data_bytes()) / scan_bytes_ * scan_bytes_ / 2;
    const bool full = samples.size() > room;
    const auto bytes =
        little_endian_words(full ? samples.first(static_cast<std::size_t>(room)) : samples, buffer_,
                            0x8000); // offset binary to signed
    file_->write(bytes.data(), bytes.size());
    if (full) {
      throw FileError(output_name(file_->path()) + " has reached the 4 GiB limit of a WAV file",
                      "the file reached the 4 GiB limit of a WAV file");
    }
  }

  // The samples reach the disk before the header that counts them.
  void checkpoint(const RunSummary& /*so_far*/) override {
    file_->sync();
    rewrite_header();
  }

  std::uint64_t keep_whole_scans() override {
    const std::uint64_t scans = data_bytes() / scan_bytes_;
    file_->truncate(kHeaderBytes + scans * scan_bytes_);
    return scans;
  }

  void finish(const RunSummary& /*summary*/) override {
    file_->sync(); // as at a checkpoint: the last samples before the header
    if (!rewrite_header()) {
      note_ = output_name(file_->path()) +
              " cannot seek: its WAV header keeps the streaming sizes (0xFFFFFFFF)";
    }
    file_->close();
  }

  void discard() override { file_->discard(); }
  std::string note() const override { return note_; }

private:
  static constexpr std::uint64_t kHeaderBytes = 44;

  std::uint64_t data_bytes() const {
    return file_->size() > kHeaderBytes ? file_->size() - kHeaderBytes : 0;
  }

  bool rewrite_header() {
    const auto bytes =
        header(static_cast<std::uint32_t>(data_bytes() - data_bytes() % scan_bytes_));
    return file_->rewrite_at(0, bytes.data(), bytes.size());
  }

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
  std::uint64_t scan_bytes_;
  std::uint64_t max_data_bytes_;
  std::vector<std::uint16_t> buffer_;
  std::string note_;
};

[[maybe_unused]] const bool kRegistered = register_file_format(
    {"wav",
     {"wav"},
     "16-bit PCM, one WAV channel per card channel, samples stored as code - 32768",
     false,
     kMaxDataBytes / 2,
     [](std::unique_ptr<OutputFile> file, const StreamInfo& info,
        const FormatOptions& options) -> std::unique_ptr<SampleSink> {
       const std::uint64_t bound = options.max_data_bytes != 0
                                       ? std::min(options.max_data_bytes, kMaxDataBytes)
                                       : kMaxDataBytes;
       return std::make_unique<WavWriter>(std::move(file), info, bound);
     }});

} // namespace

} // namespace oxatool
