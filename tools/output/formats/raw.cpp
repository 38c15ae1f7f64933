// Raw: the codes as unsigned 16-bit little-endian words, scan after scan, as
// the card sent them. The metadata (a sidecar FILE.json or --meta) says how
// to read them.
#include "output/file_formats.h"

#include <vector>

namespace oxatool {

namespace {

class RawWriter : public SampleSink {
public:
  explicit RawWriter(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}

  void write(std::span<const std::uint16_t> samples) override {
    std::vector<unsigned char> bytes;
    bytes.reserve(samples.size() * 2);
    for (std::uint16_t code : samples) {
      bytes.push_back(static_cast<unsigned char>(code & 0xFF));
      bytes.push_back(static_cast<unsigned char>(code >> 8));
    }
    file_->write(bytes.data(), bytes.size());
  }

  void finish(const RunSummary& /*summary*/) override { file_->close(); }

private:
  std::unique_ptr<OutputFile> file_;
};

[[maybe_unused]] const bool kRegistered = register_file_format(
    {"raw",
     {"raw", "bin"},
     "the codes as unsigned 16-bit little-endian words, with a JSON sidecar FILE.json",
     false,
     0,
     [](std::unique_ptr<OutputFile> file, const StreamInfo& /*info*/,
        const FormatOptions& /*options*/) -> std::unique_ptr<SampleSink> {
       return std::make_unique<RawWriter>(std::move(file));
     }});

} // namespace

} // namespace oxatool
