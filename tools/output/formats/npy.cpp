// NumPy .npy (version 1.0): one array of scans by channels, in C order, of
// the codes (uint16, --codes) or of volts (float64). The header has a fixed
// length, so that a seekable file gets its final shape when it is finished.
// A file that cannot seek keeps the shape of the planned run, so the length
// must be known: a run until stopped cannot go to a pipe.
#include "output/file_formats.h"

#include <cstring>
#include <vector>

namespace oxatool {

namespace {

constexpr std::size_t kHeaderBytes = 128; // magic, version, length, text: a multiple of 64

std::vector<unsigned char> header(bool codes, std::uint64_t scans, std::size_t channels) {
  std::string text = std::string("{'descr': '") + (codes ? "<u2" : "<f8") +
                     "', 'fortran_order': False, 'shape': (" + std::to_string(scans) + ", " +
                     std::to_string(channels) + "), }";
  text.resize(kHeaderBytes - 10 - 1, ' ');
  text += '\n';
  std::vector<unsigned char> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  bytes.push_back(static_cast<unsigned char>(text.size() & 0xFF));
  bytes.push_back(static_cast<unsigned char>(text.size() >> 8));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

void put_le(std::vector<unsigned char>& bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
}

class NpyWriter : public SampleSink {
public:
  NpyWriter(std::unique_ptr<OutputFile> file, const StreamInfo& info, bool codes)
      : file_(std::move(file)), info_(info), codes_(codes) {
    if (!file_->seekable() && info_.planned_samples == 0) {
      throw FormatRefusal(output_name(file_->path()) +
                          " cannot seek, so an .npy header cannot be given its length after a "
                          "run until stopped: use --samples or --duration, or raw or wav");
    }
    planned_scans_ = info_.planned_samples / info_.scan_size();
    const auto bytes = header(codes_, planned_scans_, info_.scan_size());
    file_->write(bytes.data(), bytes.size());
    file_->flush();
  }

  void write(std::span<const std::uint16_t> samples) override {
    std::vector<unsigned char> bytes;
    bytes.reserve(samples.size() * (codes_ ? 2 : 8));
    for (std::uint16_t code : samples) {
      if (codes_) {
        put_le(bytes, code, 2);
      } else {
        const double volts = info_.volts(code);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &volts, sizeof bits);
        put_le(bytes, bits, 8);
      }
    }
    file_->write(bytes.data(), bytes.size());
    scans_ += samples.size() / info_.scan_size();
  }

  void finish(const RunSummary& /*summary*/) override {
    if (scans_ != planned_scans_) {
      const auto bytes = header(codes_, scans_, info_.scan_size());
      if (!file_->rewrite_start(bytes.data(), bytes.size())) {
        warning_ = output_name(file_->path()) + " cannot seek: its .npy header gives " +
                std::to_string(planned_scans_) + " scans, but the run ended after " +
                std::to_string(scans_);
      }
    }
    file_->close();
  }

  std::string warning() const override { return warning_; }

private:
  std::unique_ptr<OutputFile> file_;
  StreamInfo info_;
  bool codes_;
  std::uint64_t planned_scans_ = 0;
  std::uint64_t scans_ = 0;
  std::string warning_;
};

[[maybe_unused]] const bool kRegistered = register_file_format(
    {"npy",
     {"npy"},
     "NumPy array of scans by channels: volts as float64, or the codes as uint16 with --codes",
     true,
     0,
     [](std::unique_ptr<OutputFile> file, const StreamInfo& info,
        const FormatOptions& options) -> std::unique_ptr<SampleSink> {
       return std::make_unique<NpyWriter>(std::move(file), info, options.codes);
     }});

} // namespace

} // namespace oxatool
