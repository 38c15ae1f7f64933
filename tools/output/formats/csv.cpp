// CSV: a header line "time_s,ch<N>,..." and one line per scan: the scan's
// time in seconds, then each channel's value in volts, or its raw code. A
// channel that a wrapping scan holds again is named ch<N>_2, ch<N>_3, ...
#include "output/file_formats.h"
#include "text/json_text.h"

#include <map>

namespace oxatool {

namespace {

class CsvWriter : public SampleSink {
public:
  CsvWriter(std::unique_ptr<OutputFile> file, const StreamInfo& info, bool codes)
      : file_(std::move(file)), info_(info), codes_(codes) {
    std::string header = "time_s";
    std::map<int, unsigned> seen;
    for (int channel : info_.channels) {
      header += ",ch" + std::to_string(channel);
      if (const unsigned n = ++seen[channel]; n > 1) {
        header += '_' + std::to_string(n);
      }
    }
    file_->write(header + '\n');
    file_->flush(); // a valid file from the start, even if nothing follows
  }

  void write(std::span<const std::uint16_t> samples) override {
    const std::size_t width = info_.scan_size();
    std::string lines;
    for (std::size_t at = 0; at + width <= samples.size(); at += width, ++scans_) {
      lines += number_text(static_cast<double>(scans_ * width) / info_.rate_hz);
      for (std::size_t i = 0; i < width; ++i) {
        lines += ',';
        lines +=
            codes_ ? std::to_string(samples[at + i]) : number_text(info_.volts(samples[at + i]));
      }
      lines += '\n';
    }
    file_->write(lines);
  }

  void finish(const RunSummary& /*summary*/) override { file_->close(); }

private:
  std::unique_ptr<OutputFile> file_;
  StreamInfo info_;
  bool codes_;
  std::uint64_t scans_ = 0;
};

[[maybe_unused]] const bool kRegistered = register_file_format(
    {"csv",
     {"csv"},
     "text: the time of each scan, then each channel in volts (codes with --codes)",
     true,
     0,
     [](std::unique_ptr<OutputFile> file, const StreamInfo& info,
        const FormatOptions& options) -> std::unique_ptr<SampleSink> {
       return std::make_unique<CsvWriter>(std::move(file), info, options.codes);
     }});

} // namespace

} // namespace oxatool
