/*
 * Writes the codes to a binary file as they arrive and describes them in a JSON file once the run
 * is over. The constructor opens the data file, write() appends to it, and finish() closes it
 * before writing the sidecar; a failure at any of these steps throws.
 */
#include "raw_writer.h"

#include "json_text.h"

#include <stdexcept>
#include <vector>

namespace oxatool {

// An existing file at `path` is emptied here, before the first sample.
RawWriter::RawWriter(const std::string& path, const StreamInfo& info)
    : path_(path), info_(info), out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) {
    throw std::runtime_error("cannot create '" + path + "'");
  }
}

void RawWriter::write(std::span<const std::uint16_t> samples) {
  std::vector<char> bytes;
  bytes.reserve(samples.size() * 2);
  for (std::uint16_t code : samples) {
    // Low byte first by arithmetic, so the file is the same on every host: 0x1234 becomes 34 12.
    bytes.push_back(static_cast<char>(code & 0xFF));
    bytes.push_back(static_cast<char>(code >> 8));
  }
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out_) {
    throw std::runtime_error("writing '" + path_ + "' failed");
  }
}

std::string RawWriter::sidecar(const StreamInfo& info, const RunSummary& summary) {
  JsonObject json;
  json.add("format", "u16le")
      .add("encoding", "offset binary: code 32768 is 0 V")
      .add("rate_hz", info.rate_hz)
      .add("channel_rate_hz", info.channel_rate())
      .add("channel_count", static_cast<int>(info.scan_size()))
      .add("first_channel", info.channels.empty() ? 0 : info.channels.front())
      .add("channels", info.channels)
      .add("gain", info.gain)
      .add("samples", static_cast<long long>(summary.samples))
      .add("samples_per_channel", static_cast<long long>(summary.samples / info.scan_size()))
      .add("calibration", info.calibration)
      .add("volts_per_code", volts_per_code(info.gain))
      .add("zero_code", kZeroCode)
      .add("overflows", static_cast<long long>(summary.overflows))
      .add("interrupted", summary.interrupted);
  return json.text();
}

void RawWriter::finish(const RunSummary& summary) {
  // Closing flushes what the stream still buffers, so an error may show only now. Checking before
  // the sidecar is opened means that none is written for data that failed.
  out_.close();
  if (!out_) {
    throw std::runtime_error("writing '" + path_ + "' failed");
  }
  const std::string sidecar_path = path_ + ".json";
  std::ofstream side(sidecar_path, std::ios::binary | std::ios::trunc);
  side << sidecar(info_, summary);
  side.close();
  if (!side) {
    throw std::runtime_error("writing '" + sidecar_path + "' failed");
  }
}

} // namespace oxatool
