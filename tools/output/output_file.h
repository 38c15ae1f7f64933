// One output of the tool: a file by name, or standard output for "-"
// (binary on Windows). Writes go straight to the descriptor, whole (no
// buffer of its own), so that what the file holds is always known: size()
// bytes since the stream started. Headers are rewritten relative to where
// the stream started, also on a standard output redirected into a file at
// some offset or in append mode. Every failure throws FileError with the
// system's reason and the path.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace oxatool {

struct FileError : std::runtime_error {
  FileError(const std::string& what, int error_number = 0)
      : std::runtime_error(what), error(error_number) {}
  // The tool itself refused the write, for `refusal` (its words, without the path).
  FileError(const std::string& what, std::string refusal)
      : std::runtime_error(what), error(0), refusal_(std::move(refusal)) {}
  int error; // the errno value, 0 when the tool itself refused
  // The system's words for `error`, or the tool's own when it refused (so
  // that the metadata says why a run ended, whoever ended it).
  std::string reason() const;
  // The reader of a pipe has gone (EPIPE).
  bool reader_closed() const;

private:
  std::string refusal_;
};

inline constexpr std::string_view kStandardOutput = "-";

class OutputFile {
public:
  // Opens `path` ("-": standard output) for writing, creating it when it does
  // not exist. An existing file is not truncated until begin(), so that an
  // output that fails to open leaves every earlier one as it was.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The stream starts here: an existing regular file is emptied; on standard
  // output the current position (the end, in append mode) is the start.
  void begin();
  // Removes the file again if this object created it (no output is left
  // behind when another one could not be opened).
  void discard();

  void write(const void* bytes, std::size_t size);
  void write(std::string_view text) { write(text.data(), text.size()); }
  // Writes `bytes` at `offset` from the start of the stream; false, and
  // nothing written, when the output cannot seek (a pipe, a terminal).
  bool rewrite_at(std::uint64_t offset, const void* bytes, std::size_t size);
  // Cuts the stream back to `size` bytes where it can (a regular file).
  bool truncate(std::uint64_t size);
  // Asks the system to put what was written on the disk (regular files only).
  void sync();
  // Closes; reports a failure that only the close revealed.
  void close();

  const std::string& path() const { return path_; }
  bool seekable() const { return seekable_; }
  bool is_standard_output() const { return path_ == kStandardOutput; }
  // Bytes written since the stream started (what the file holds of it).
  std::uint64_t size() const { return size_; }

private:
  [[noreturn]] void fail(const char* doing, int error) const;

  std::string path_;
  int fd_ = -1;
  bool created_ = false;  // this object created the file
  bool seekable_ = false; // a regular file
  std::uint64_t start_ = 0;
  std::uint64_t size_ = 0;
};

// "'path'", or "standard output" for "-".
std::string output_name(const std::string& path);
// The system's words for an errno value.
std::string system_reason(int error);

} // namespace oxatool
