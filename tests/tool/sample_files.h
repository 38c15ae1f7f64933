// Readers for the files that `oxausb acquire` writes, and the counter test
// pattern of the simulated card, for checking them sample by sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

// A fresh empty directory for one test's files.
std::string scratch_dir();

std::string read_text(const std::string& path);

// A CSV file: header fields, and the codes of every scan in order. Volts are
// turned back into codes with `gain`; every line must be complete.
struct CsvFile {
  std::vector<std::string> header;
  std::vector<double> times;
  std::vector<std::uint16_t> codes;
  bool ends_with_newline = false;
};
CsvFile read_csv(const std::string& path, bool codes, double gain);

// A WAV file as stored, with its samples turned back into codes.
struct WavFile {
  unsigned channels = 0, sample_rate = 0, bits = 0, format = 0;
  std::uint32_t riff_size = 0, data_size = 0;
  std::uint64_t file_size = 0;
  std::vector<std::uint16_t> codes;
};
WavFile read_wav(const std::string& path);

std::vector<std::uint16_t> read_raw(const std::string& path);

// A NumPy .npy file (version 1.0, C order, two dimensions) of uint16 codes
// ('<u2') or float64 volts ('<f8'); volts are turned back into codes with
// `gain` and `full_scale`.
struct NpyFile {
  std::string descr;
  std::uint64_t rows = 0, columns = 0;
  std::size_t header_bytes = 0;
  std::vector<double> values; // as stored
  std::vector<std::uint16_t> codes;
};
NpyFile parse_npy(const std::string& bytes, double gain = 1, double full_scale = 10);
NpyFile read_npy(const std::string& path, double gain = 1, double full_scale = 10);

// The simulated card's counter pattern: the k-th sample of a run comes from
// channel (first + k % scanned) % card_channels and is
// ((channel & 0x1F) << 11) | (k & 0x7FF).
std::uint16_t counter_sample(unsigned first, unsigned scanned, unsigned card_channels,
                             std::uint64_t k);

// The index of the first sample that is not the counter pattern, or
// codes.size() when all are.
std::size_t first_counter_mismatch(const std::vector<std::uint16_t>& codes, unsigned first,
                                   unsigned scanned, unsigned card_channels);

} // namespace tooltest
