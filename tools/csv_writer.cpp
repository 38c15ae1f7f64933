#include "csv_writer.h"

#include "json_text.h"

#include <map>
#include <stdexcept>

namespace oxatool {

CsvWriter::CsvWriter(const std::string& path, const StreamInfo& info, bool codes)
    : path_(path), info_(info), codes_(codes), out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) {
    throw std::runtime_error("cannot create '" + path + "'");
  }
  out_ << "time_s";
  // A scan that wraps past the card's last channel names a channel again: its
  // second column is ch<N>_2, its third ch<N>_3, ...
  std::map<int, unsigned> seen;
  for (int channel : info_.channels) {
    out_ << ",ch" << channel;
    if (const unsigned n = ++seen[channel]; n > 1) {
      out_ << '_' << n;
    }
  }
  out_ << '\n';
  out_.flush(); // a valid file from the start, even if nothing follows
  if (!out_) {
    throw std::runtime_error("writing '" + path + "' failed");
  }
}

void CsvWriter::write(std::span<const std::uint16_t> samples) {
  const std::size_t width = info_.scan_size();
  std::string lines;
  for (std::size_t at = 0; at + width <= samples.size(); at += width, ++scans_) {
    lines += number_text(static_cast<double>(scans_ * width) / info_.rate_hz);
    for (std::size_t i = 0; i < width; ++i) {
      lines += ',';
      lines += codes_ ? std::to_string(samples[at + i])
                      : number_text(code_to_volts(samples[at + i], info_.gain));
    }
    lines += '\n';
  }
  out_.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  if (!out_) {
    throw std::runtime_error("writing '" + path_ + "' failed");
  }
}

void CsvWriter::finish(const RunSummary& /*summary*/) {
  out_.close();
  if (!out_) {
    throw std::runtime_error("writing '" + path_ + "' failed");
  }
}

} // namespace oxatool
