// NumPy .npy (version 1.0): one array of scans by channels, in C order, of
// the codes (uint16, --codes) or of volts (float64). The header has a fixed
// length, so that a seekable file is given its shape in place, at every
// checkpoint and when it is finished.
// A file that cannot seek keeps the shape of the planned run, so the length
// must be known: a run until stopped cannot go to a pipe.
#include "output/file_formats.h"

#include "output/sample_bytes.h"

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

class NpyWriter : public SampleSink {
public:
  NpyWriter(std::unique_ptr<OutputFile> file, const StreamInfo& info, bool codes)
      : file_(std::move(file)), info_(info), codes_(codes),
        scan_bytes_(info.scan_size() * (codes ? 2 : 8)) {
    if (!file_->seekable() && info_.planned_samples == 0) {
      throw FormatRefusal(output_name(file_->path()) +
                          " cannot seek, so an .npy header cannot be given its length after a "
                          "run until stopped: use --samples or --duration, or raw or wav");
    }
    planned_scans_ = info_.planned_samples / info_.scan_size();
  }

  void begin() override {
    file_->begin();
    // A file that can seek says what it holds; a pipe, what the run will give.
    const auto bytes = header(codes_, file_->seekable() ? 0 : planned_scans_, info_.scan_size());
    file_->write(bytes.data(), bytes.size());
  }

  void write(std::span<const std::uint16_t> samples) override {
    if (codes_) {
      const auto bytes = little_endian_words(samples, words_);
      file_->write(bytes.data(), bytes.size());
      return;
    }
    // The same arithmetic as StreamInfo::volts, sample for sample.
    const double full_scale = info_.full_scale_volts;
    const double divisor = 32768.0 * info_.gain;
    volts_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      volts_[i] = (static_cast<int>(samples[i]) - assume::kZeroCode) * full_scale / divisor;
    }
    if constexpr (std::endian::native != std::endian::little) {
      for (double& v : volts_) {
        v = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(v)));
      }
    }
    file_->write(volts_.data(), volts_.size() * sizeof(double));
  }

  // The samples reach the disk before the header that counts them.
  void checkpoint(const RunSummary& /*so_far*/) override {
    if (file_->seekable()) {
      file_->sync();
      rewrite_header();
    }
  }

  std::uint64_t keep_whole_scans() override {
    const std::uint64_t scans = scans_held();
    file_->truncate(kHeaderBytes + scans * scan_bytes_);
    return scans;
  }

  void finish(const RunSummary& /*summary*/) override {
    file_->sync(); // as at a checkpoint: the last samples before the header
    const std::uint64_t scans = scans_held();
    if (!rewrite_header() && scans != planned_scans_) {
      warning_ = output_name(file_->path()) + " cannot seek: its .npy header gives " +
                 std::to_string(planned_scans_) + " scans, but the run ended after " +
                 std::to_string(scans) + " scans";
    }
    file_->close();
  }

  void discard() override { file_->discard(); }
  std::string warning() const override { return warning_; }

private:
  std::uint64_t scans_held() const {
    return file_->size() > kHeaderBytes ? (file_->size() - kHeaderBytes) / scan_bytes_ : 0;
  }

  bool rewrite_header() {
    const auto bytes = header(codes_, scans_held(), info_.scan_size());
    return file_->rewrite_at(0, bytes.data(), bytes.size());
  }

  std::unique_ptr<OutputFile> file_;
  StreamInfo info_;
  bool codes_;
  std::uint64_t scan_bytes_;
  std::uint64_t planned_scans_ = 0;
  std::vector<std::uint16_t> words_;
  std::vector<double> volts_;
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
