#include "output/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace oxatool {

namespace {

#if defined(_WIN32)
constexpr int kStdoutFd = 1;
int open_file(const char* path, int flags) {
  return _open(path, flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
long long write_some(int fd, const void* bytes, std::size_t size) {
  const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  return _write(fd, bytes, chunk);
}
long long seek(int fd, long long offset, int whence) {
  return _lseeki64(fd, offset, whence);
}
bool truncate_fd(int fd, long long size) {
  return _chsize_s(fd, size) == 0;
}
void sync_fd(int fd) {
  _commit(fd);
}
int close_fd(int fd) {
  return _close(fd);
}
int unlink_path(const char* path) {
  return _unlink(path);
}
// Windows has no append mode that the tool inherits: the position is the start.
long long start_of_stream(int fd) {
  return seek(fd, 0, SEEK_CUR);
}
#else
constexpr int kStdoutFd = STDOUT_FILENO;
int open_file(const char* path, int flags) {
  return ::open(path, flags | O_CLOEXEC, 0666);
}
long long write_some(int fd, const void* bytes, std::size_t size) {
  return ::write(fd, bytes, size);
}
long long seek(int fd, long long offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}
bool truncate_fd(int fd, long long size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}
void sync_fd(int fd) {
  ::fdatasync(fd);
}
int close_fd(int fd) {
  return ::close(fd);
}
int unlink_path(const char* path) {
  return ::unlink(path);
}
// In append mode every write would go to the end, also a header's rewrite:
// the stream starts at the present end, and the descriptor leaves append
// mode so that a header can be written where the stream began.
long long start_of_stream(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0) {
    const long long end = seek(fd, 0, SEEK_END);
    if (end >= 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0) {
      return end;
    }
    return -1;
  }
  return seek(fd, 0, SEEK_CUR);
}
#endif

bool is_regular(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == S_IFREG;
}

// A pipe of the system's default size (64 KiB on Linux) holds less than the
// writes of a fast card (up to 16 blocks at once): each write would wait for
// the reader several times. It is widened to 1 MiB where the system allows;
// where it does not, it stays as it is.
void widen_pipe([[maybe_unused]] int fd) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
  constexpr int kPipeSize = 1 << 20;
  struct stat info {};
  if (fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == S_IFIFO) {
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < kPipeSize) {
      fcntl(fd, F_SETPIPE_SZ, kPipeSize);
    }
  }
#endif
}

} // namespace

std::string output_name(const std::string& path) {
  return path == kStandardOutput ? std::string("standard output") : "'" + path + "'";
}

std::string system_reason(int error) {
  return std::strerror(error);
}

std::string FileError::reason() const {
  if (error != 0) {
    return system_reason(error);
  }
  return refusal_.empty() ? std::string(what()) : refusal_;
}

bool FileError::reader_closed() const {
  return error == EPIPE;
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path == kStandardOutput) {
    fd_ = kStdoutFd;
#if defined(_WIN32)
    _setmode(fd_, _O_BINARY); // samples, not text: no CR before LF
#endif
  } else {
    errno = 0;
    fd_ = open_file(path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST) {
      fd_ = open_file(path.c_str(), O_WRONLY);
    }
    if (fd_ < 0) {
      throw FileError("cannot create '" + path + "': " + system_reason(errno), errno);
    }
  }
  seekable_ = is_regular(fd_);
  if (!seekable_) {
    widen_pipe(fd_);
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && fd_ != kStdoutFd) {
    close_fd(fd_);
  }
}

void OutputFile::begin() {
  if (!seekable_) {
    return;
  }
  if (!is_standard_output()) {
    if (!truncate_fd(fd_, 0)) {
      fail("emptying", errno);
    }
    return;
  }
  const long long start = start_of_stream(fd_);
  if (start < 0) {
    seekable_ = false; // headers then stay as first written
  } else {
    start_ = static_cast<std::uint64_t>(start);
  }
}

void OutputFile::discard() {
  if (fd_ >= 0 && !is_standard_output()) {
    close_fd(fd_);
    fd_ = -1;
    if (created_) {
      unlink_path(path_.c_str());
    }
  }
}

void OutputFile::fail(const char* doing, int error) const {
  throw FileError(
      std::string(doing) + " " + output_name(path_) + " failed: " + system_reason(error), error);
}

void OutputFile::write(const void* bytes, std::size_t size) {
  if (fd_ < 0) {
    fail("writing", EBADF);
  }
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    errno = 0;
    const long long n = write_some(fd_, at, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      fail("writing", errno != 0 ? errno : ENOSPC);
    }
    at += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

bool OutputFile::rewrite_at(std::uint64_t offset, const void* bytes, std::size_t size) {
  if (fd_ < 0 || !seekable_) {
    return false;
  }
  const std::uint64_t end = start_ + size_;
  if (seek(fd_, static_cast<long long>(start_ + offset), SEEK_SET) < 0) {
    return false;
  }
  const std::uint64_t held = size_;
  try {
    write(bytes, size);
  } catch (...) {
    size_ = held;
    seek(fd_, static_cast<long long>(end), SEEK_SET);
    throw;
  }
  size_ = held > offset + size ? held : offset + size;
  if (seek(fd_, static_cast<long long>(start_ + size_), SEEK_SET) < 0) {
    fail("writing", errno != 0 ? errno : EIO);
  }
  return true;
}

bool OutputFile::truncate(std::uint64_t size) {
  if (fd_ < 0 || !seekable_ || size > size_) {
    return false;
  }
  if (!truncate_fd(fd_, static_cast<long long>(start_ + size)) ||
      seek(fd_, static_cast<long long>(start_ + size), SEEK_SET) < 0) {
    return false;
  }
  size_ = size;
  return true;
}

void OutputFile::sync() {
  if (fd_ >= 0 && seekable_) {
    sync_fd(fd_);
  }
}

void OutputFile::close() {
  if (fd_ < 0) {
    return;
  }
  const int fd = fd_;
  fd_ = -1;
  if (fd == kStdoutFd) {
    return; // standard output stays open for the process; its writes went out whole
  }
  errno = 0;
  if (close_fd(fd) != 0) {
    fail("writing", errno != 0 ? errno : EIO);
  }
}

} // namespace oxatool
