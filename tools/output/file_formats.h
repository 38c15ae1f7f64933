// The sample file formats. Each lives in one file of output/formats/ and
// registers itself here; the command line, the extension lookup and the
// help text all come from this list.
#pragma once

#include "output/output_file.h"
#include "output/sample_sink.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace oxatool {

// The options that change what a format writes.
struct FormatOptions {
  bool codes = false; // the raw 16-bit codes instead of volts
  // A bound on the sample bytes of a file below the format's own (a WAV
  // file's 4 GiB), so that a test reaches it without writing 4 GiB; 0: the
  // format's own. The command line never sets it; formats without a bound
  // of their own ignore it.
  std::uint64_t max_data_bytes = 0;
};

// A combination that the format cannot write (the message says why);
// the command line is at fault.
struct FormatRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FileFormat {
  std::string name;                    // "csv": what --format takes
  std::vector<std::string> extensions; // lower case, without the dot
  std::string description;             // for --help
  bool takes_codes = false;            // --codes applies
  std::uint64_t max_samples = 0;       // the most samples a file holds; 0: no bound
  // Writes the format to `file`, which it owns from then on. Throws
  // FormatRefusal or FileError.
  std::unique_ptr<SampleSink> (*open)(std::unique_ptr<OutputFile> file, const StreamInfo& info,
                                      const FormatOptions& options) = nullptr;
};

// Adds a format; called by the static initialiser of each format's file.
bool register_file_format(FileFormat format);
// Every format, in the order of their names.
const std::vector<FileFormat>& file_formats();
// The format of that name, or nullptr.
const FileFormat* find_file_format(const std::string& name);
// The format whose extension `path` has (any case), or nullptr.
const FileFormat* file_format_for_path(const std::string& path);
// "csv, npy, raw or wav".
std::string file_format_names(const std::string& last_separator = " or ");

} // namespace oxatool
