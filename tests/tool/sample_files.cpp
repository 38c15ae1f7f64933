/*
 * Turns the files written by the tool back into the 16-bit codes the card delivered, so that one
 * pattern check serves every format. Each reader loads the whole file through read_text, checks
 * its structure, throws std::runtime_error when that is wrong, and then undoes the format's own
 * conversion: volts in CSV and .npy, signed samples in WAV. The resulting codes can be passed to
 * first_counter_mismatch, which compares them with counter_sample. Tests get their directories
 * from scratch_dir.
 */
#include "sample_files.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tooltest {

// The random number separates test processes that run at the same time, and the atomic counter
// separates calls within one process. The directory is left in place afterwards.
std::string scratch_dir() {
  static const unsigned run = std::random_device{}();
  static std::atomic<int> next{0};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("oxausb_tool_test_" + std::to_string(run) + "_" + std::to_string(next++));
  // Clears what an earlier run may have left under the same name, so the directory starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// A trailing empty field is not returned: "1,2," gives two fields. read_csv relies on the count to
// notice a line that was cut short.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) {
    fields.push_back(field);
  }
  return fields;
}

// Builds the value from the highest byte down, so the host's byte order does not matter: 0x10 0x02
// gives 0x0210. The width may be at most 4, the size of the result, and at() throws if the field
// runs past the end.
unsigned le(const std::string& bytes, std::size_t at, int width) {
  unsigned value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  }
  return value;
}

} // namespace

CsvFile read_csv(const std::string& path, bool codes, double gain) {
  const std::string text = read_text(path);
  CsvFile file;
  // Taken from the raw text, because getline returns a last line the same way with or without its
  // newline.
  file.ends_with_newline = !text.empty() && text.back() == '\n';
  std::stringstream in(text);
  std::string line;
  std::getline(in, line);
  file.header = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line);
    if (fields.size() != file.header.size()) {
      throw std::runtime_error("incomplete CSV line: " + line);
    }
    file.times.push_back(std::stod(fields[0]));
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const double value = std::stod(fields[i]);
      // Reverses the volts conversion for a full scale of 10 V: 1 V at gain 1 is 3276.8 + 32768 =
      // 36044.8, rounded to 36045. Rounding absorbs the digits lost in printing.
      const double code = codes ? value : value * 32768.0 * gain / 10.0 + 32768.0;
      file.codes.push_back(static_cast<std::uint16_t>(std::lround(code)));
    }
  }
  return file;
}

WavFile read_wav(const std::string& path) {
  const std::string bytes = read_text(path);
  // The length is tested first, which keeps the fixed offsets below within the data. They hold for
  // a 16-byte fmt chunk directly followed by the data chunk.
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 ||
      bytes.compare(8, 8, "WAVEfmt ") != 0 || bytes.compare(36, 4, "data") != 0) {
    throw std::runtime_error(path + " is not a canonical WAV file");
  }
  WavFile wav;
  wav.file_size = bytes.size();
  wav.riff_size = le(bytes, 4, 4);
  wav.format = le(bytes, 20, 2);
  wav.channels = le(bytes, 22, 2);
  wav.sample_rate = le(bytes, 24, 4);
  wav.bits = le(bytes, 34, 2);
  wav.data_size = le(bytes, 40, 4);
  // Runs to the end of the file and not to data_size, so a wrong size field does not hide samples.
  // Flipping the top bit turns signed samples into offset binary: 0 becomes 32768 and -32768
  // becomes 0.
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    wav.codes.push_back(static_cast<std::uint16_t>(le(bytes, at, 2) ^ 0x8000u));
  }
  return wav;
}

std::vector<std::uint16_t> read_raw(const std::string& path) {
  const std::string bytes = read_text(path);
  if (bytes.size() % 2 != 0) {
    throw std::runtime_error(path + " holds an odd number of bytes");
  }
  std::vector<std::uint16_t> codes;
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    codes.push_back(static_cast<std::uint16_t>(le(bytes, at, 2)));
  }
  return codes;
}

NpyFile parse_npy(const std::string& bytes, double gain, double full_scale) {
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0 || bytes[6] != 1 ||
      bytes[7] != 0) {
    throw std::runtime_error("not an .npy file of version 1.0");
  }
  NpyFile npy;
  // The 10 bytes are the magic, the version and the 2-byte header length. The whole must be a
  // multiple of 64 and end in a newline.
  npy.header_bytes = 10 + le(bytes, 8, 2);
  if (npy.header_bytes % 64 != 0 || bytes.size() < npy.header_bytes ||
      bytes[npy.header_bytes - 1] != '\n') {
    throw std::runtime_error(".npy header is not padded to 64 bytes");
  }
  const std::string header = bytes.substr(10, npy.header_bytes - 10);
  // Returns the rest of the header after the key. The 4 extra characters are two quotes, the colon
  // and the space.
  const auto field = [&](const std::string& key) {
    const auto at = header.find("'" + key + "': ");
    if (at == std::string::npos) {
      throw std::runtime_error(".npy header has no " + key + ": " + header);
    }
    return header.substr(at + key.size() + 4);
  };
  const std::string descr = field("descr");
  npy.descr = descr.substr(1, descr.find('\'', 1) - 1);
  if (field("fortran_order").rfind("False", 0) != 0) {
    throw std::runtime_error(".npy is not in C order");
  }
  const std::string shape = field("shape");
  if (std::sscanf(shape.c_str(), "(%llu, %llu)", reinterpret_cast<unsigned long long*>(&npy.rows),
                  reinterpret_cast<unsigned long long*>(&npy.columns)) != 2) {
    throw std::runtime_error(".npy shape is not two numbers: " + shape);
  }
  const std::size_t width = npy.descr == "<u2" ? 2 : npy.descr == "<f8" ? 8 : 0;
  if (width == 0) {
    throw std::runtime_error(".npy holds " + npy.descr);
  }
  const std::size_t data = bytes.size() - npy.header_bytes;
  // An exact match lets the loop below read whole values without further bounds checks.
  if (data != npy.rows * npy.columns * width) {
    throw std::runtime_error(".npy data is " + std::to_string(data) +
                             " bytes, not what its shape says");
  }
  for (std::size_t at = npy.header_bytes; at < bytes.size(); at += width) {
    if (width == 2) {
      npy.values.push_back(le(bytes, at, 2));
      npy.codes.push_back(static_cast<std::uint16_t>(le(bytes, at, 2)));
    } else {
      // The bits are assembled as an integer and then copied into the double, which works for
      // either host byte order and avoids an invalid pointer cast.
      std::uint64_t bits = 0;
      for (int i = 7; i >= 0; --i) {
        bits = bits << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
      }
      double volts = 0;
      std::memcpy(&volts, &bits, sizeof volts);
      npy.values.push_back(volts);
      npy.codes.push_back(
          static_cast<std::uint16_t>(std::lround(volts * 32768.0 * gain / full_scale + 32768.0)));
    }
  }
  return npy;
}

NpyFile read_npy(const std::string& path, double gain, double full_scale) {
  return parse_npy(read_text(path), gain, full_scale);
}

// With first 14, 4 channels scanned and 16 on the card, sample 3 comes from channel 1 and is 2048
// + 3 = 2051. The low 11 bits repeat after 2048 samples.
std::uint16_t counter_sample(unsigned first, unsigned scanned, unsigned card_channels,
                             std::uint64_t k) {
  const auto channel = static_cast<unsigned>((first + k % scanned) % card_channels);
  return static_cast<std::uint16_t>((channel & 0x1Fu) << 11 | (k & 0x7FFu));
}

// An empty vector gives 0, which equals its size and so looks like a full match. Callers check the
// number of samples separately.
std::size_t first_counter_mismatch(const std::vector<std::uint16_t>& codes, unsigned first,
                                   unsigned scanned, unsigned card_channels) {
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (codes[k] != counter_sample(first, scanned, card_channels, k)) {
      return k;
    }
  }
  return codes.size();
}

} // namespace tooltest
