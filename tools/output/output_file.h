// One output of the tool: a file by name, or standard output for "-"
// (binary on Windows). Every failure throws FileError with the system's
// reason and the path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace oxatool {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kStandardOutput = "-";

class OutputFile {
public:
  // Creates (or truncates) `path`; "-" is standard output.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* bytes, std::size_t size);
  void write(std::string_view text) { write(text.data(), text.size()); }
  // Hands what was written to the system, so that a reader sees it now.
  void flush();
  // Writes `bytes` over the start of the file, then goes back to its end.
  // False, and nothing written, when the file cannot seek (a pipe, a terminal).
  bool rewrite_start(const void* bytes, std::size_t size);
  // Flushes and closes; reports a failure that only the close revealed.
  void close();

  const std::string& path() const { return path_; }
  bool seekable() const { return seekable_; }
  bool is_standard_output() const { return file_ == stdout; }

private:
  [[noreturn]] void fail(const char* doing, int error) const;

  std::string path_;
  std::FILE* file_ = nullptr;
  bool seekable_ = false;
};

// "'path'", or "standard output" for "-".
std::string output_name(const std::string& path);
// The system's words for an errno value.
std::string system_reason(int error);

} // namespace oxatool
