// Raw: the codes as unsigned 16-bit little-endian words, scan after scan, as
// the card sent them. The metadata (a sidecar FILE.json or --meta) says how
// to read them.
#include "output/file_formats.h"
#include "output/sample_bytes.h"

namespace oxatool {

namespace {

class RawWriter : public SampleSink {
public:
  RawWriter(std::unique_ptr<OutputFile> file, const StreamInfo& info)
      : file_(std::move(file)), scan_bytes_(2 * info.scan_size()) {}

  void begin() override { file_->begin(); }

  void write(std::span<const std::uint16_t> samples) override {
    const auto bytes = little_endian_words(samples, buffer_);
    file_->write(bytes.data(), bytes.size());
  }

  // Samples first, then the sidecar's count (the metadata's checkpoint).
  void checkpoint(const RunSummary& /*so_far*/) override { file_->sync(); }

  std::uint64_t keep_whole_scans() override {
    const std::uint64_t scans = file_->size() / scan_bytes_;
    file_->truncate(scans * scan_bytes_);
    return scans;
  }

  void finish(const RunSummary& /*summary*/) override { file_->close(); }
  void discard() override { file_->discard(); }

private:
  std::unique_ptr<OutputFile> file_;
  std::uint64_t scan_bytes_;
  std::vector<std::uint16_t> buffer_;
};

[[maybe_unused]] const bool kRegistered = register_file_format(
    {"raw",
     {"raw", "bin"},
     "the codes as unsigned 16-bit little-endian words, with a JSON sidecar FILE.json",
     false,
     0,
     [](std::unique_ptr<OutputFile> file, const StreamInfo& info,
        const FormatOptions& /*options*/) -> std::unique_ptr<SampleSink> {
       return std::make_unique<RawWriter>(std::move(file), info);
     }});

} // namespace

} // namespace oxatool
