// CSV: a header line "time_s,ch<N>_V,..." and one line per scan: the scan's
// time in seconds, then each channel's value in volts, or its raw code (the
// columns then are "ch<N>_code"). A channel that a wrapping scan holds again
// is named ch<N>_2, ch<N>_3, ... A block's lines are formatted into one
// reused buffer and written at once; after a failed write the file is cut
// back to its last whole line.
#include "output/file_formats.h"
#include "text/scan_time.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace oxatool {

namespace {

// The longest text of a double (shortest round trip) or a code, with its comma.
constexpr std::size_t kMaxField = 32;

// The text of every code's value (its volts, or the code itself), made once:
// a sample's field is then a copy. Each entry starts with its comma.
class FieldTable {
public:
  FieldTable(const StreamInfo& info, bool codes) : offsets_(65537) {
    // The same arithmetic as StreamInfo::volts.
    const double full_scale = info.full_scale_volts;
    const double divisor = 32768.0 * info.gain;
    text_.reserve(65536 * 12);
    char field[kMaxField];
    for (unsigned code = 0; code < 65536; ++code) {
      offsets_[code] = static_cast<std::uint32_t>(text_.size());
      char* end = field;
      *end++ = ',';
      if (codes) {
        end = std::to_chars(end, field + sizeof field, code).ptr;
      } else {
        const double volts = (static_cast<int>(code) - assume::kZeroCode) * full_scale / divisor;
        end = std::to_chars(end, field + sizeof field, volts).ptr;
      }
      text_.append(field, end);
    }
    offsets_[65536] = static_cast<std::uint32_t>(text_.size());
  }
  // Copies the field of `code` to `at`; returns its end.
  char* put(char* at, std::uint16_t code) const {
    const std::uint32_t from = offsets_[code], to = offsets_[code + 1u];
    std::memcpy(at, text_.data() + from, to - from);
    return at + (to - from);
  }

private:
  std::string text_;
  std::vector<std::uint32_t> offsets_;
};

class CsvWriter : public SampleSink {
public:
  CsvWriter(std::unique_ptr<OutputFile> file, const StreamInfo& info, bool codes)
      : file_(std::move(file)), info_(info), codes_(codes), fields_(info, codes),
        times_(info.rate_hz) {}

  void begin() override {
    file_->begin();
    std::string header = "time_s";
    for (const std::string& name : channel_names(info_)) {
      header += ',' + name + (codes_ ? "_code" : "_V");
    }
    file_->write(header + '\n'); // a valid file from the start, even if nothing follows
  }

  void write(std::span<const std::uint16_t> samples) override {
    const std::size_t width = info_.scan_size();
    const std::size_t scans = samples.size() / width;
    buffer_.resize(scans * (width + 1) * kMaxField);
    char* at = buffer_.data();
    const std::uint16_t* sample = samples.data();
    for (std::size_t s = 0; s < scans; ++s) {
      at = times_.put(at, (scans_ + s) * width);
      for (std::size_t i = 0; i < width; ++i, ++sample) {
        at = fields_.put(at, *sample);
      }
      *at++ = '\n';
    }
    const std::uint64_t before = file_->size();
    try {
      file_->write(buffer_.data(), static_cast<std::size_t>(at - buffer_.data()));
    } catch (...) {
      // The whole lines that reached the file count; the rest is cut off.
      const auto landed = static_cast<std::size_t>(file_->size() - before);
      std::size_t kept = 0, lines = 0;
      for (std::size_t i = 0; i < landed; ++i) {
        if (buffer_[i] == '\n') {
          kept = i + 1;
          ++lines;
        }
      }
      file_->truncate(before + kept);
      scans_ += lines;
      throw;
    }
    scans_ += scans;
  }

  void checkpoint(const RunSummary& /*so_far*/) override { file_->sync(); }

  std::uint64_t keep_whole_scans() override { return scans_; }

  void finish(const RunSummary& /*summary*/) override { file_->close(); }
  void discard() override { file_->discard(); }

private:
  std::unique_ptr<OutputFile> file_;
  StreamInfo info_;
  bool codes_;
  FieldTable fields_;
  ScanTime times_;
  std::uint64_t scans_ = 0;
  std::vector<char> buffer_;
};

[[maybe_unused]] const bool kRegistered = register_file_format(
    {"csv",
     {"csv"},
     "text: the time of each scan in seconds, then each channel in volts (codes with --codes)",
     true,
     0,
     [](std::unique_ptr<OutputFile> file, const StreamInfo& info,
        const FormatOptions& options) -> std::unique_ptr<SampleSink> {
       return std::make_unique<CsvWriter>(std::move(file), info, options.codes);
     }});

} // namespace

} // namespace oxatool
