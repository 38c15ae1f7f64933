#include "output/output_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace oxatool {

namespace {

bool seek_to(std::FILE* file, int whence) {
#if defined(_WIN32)
  return _fseeki64(file, 0, whence) == 0;
#else
  return fseeko(file, 0, whence) == 0;
#endif
}

// Only regular files go back to rewrite a header: a pipe, a terminal or a
// device takes the bytes as they come.
bool regular_file(std::FILE* file) {
  struct stat info {};
  return fstat(fileno(file), &info) == 0 && (info.st_mode & S_IFMT) == S_IFREG;
}

} // namespace

std::string output_name(const std::string& path) {
  return path == kStandardOutput ? std::string("standard output") : "'" + path + "'";
}

std::string system_reason(int error) {
  return std::strerror(error);
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path == kStandardOutput) {
    file_ = stdout;
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY); // samples, not text: no CR before LF
#endif
  } else {
    errno = 0;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
      throw FileError("cannot create '" + path + "': " + system_reason(errno));
    }
  }
  seekable_ = regular_file(file_);
}

OutputFile::~OutputFile() {
  if (file_ != nullptr && file_ != stdout) {
    std::fclose(file_);
  }
}

void OutputFile::fail(const char* doing, int error) const {
  throw FileError(std::string(doing) + " " + output_name(path_) +
                  " failed: " + system_reason(error));
}

void OutputFile::write(const void* bytes, std::size_t size) {
  if (file_ == nullptr) {
    fail("writing", EBADF);
  }
  errno = 0;
  if (size > 0 && std::fwrite(bytes, 1, size, file_) != size) {
    fail("writing", errno != 0 ? errno : EIO);
  }
}

void OutputFile::flush() {
  errno = 0;
  if (file_ != nullptr && std::fflush(file_) != 0) {
    fail("writing", errno != 0 ? errno : EIO);
  }
}

bool OutputFile::rewrite_start(const void* bytes, std::size_t size) {
  if (file_ == nullptr || !seekable_) {
    return false;
  }
  flush();
  if (!seek_to(file_, SEEK_SET)) {
    return false;
  }
  write(bytes, size);
  if (!seek_to(file_, SEEK_END)) {
    fail("writing", errno != 0 ? errno : EIO);
  }
  return true;
}

void OutputFile::close() {
  if (file_ == nullptr) {
    return;
  }
  std::FILE* file = file_;
  file_ = nullptr;
  errno = 0;
  const bool failed = std::ferror(file) != 0;
  const int result = file == stdout ? std::fflush(file) : std::fclose(file);
  if (result != 0 || failed) {
    fail("writing", errno != 0 ? errno : EIO);
  }
}

} // namespace oxatool
