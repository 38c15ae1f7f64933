/*
 * Puts each new content in place of the old. For a regular file the first goes through the
 * descriptor the constructor opened, later ones through a temporary renamed over the target, or
 * into the old file when that fails; other outputs get the final content alone. first_ marks the
 * stage: it is set until a content is written or discard() is called.
 */
#include "output/replaced_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define OXATOOL_PID _getpid()
#else
#include <unistd.h>
#define OXATOOL_PID getpid()
#endif

namespace oxatool {

namespace {

// Room left after a content that is not final, for the later ones to be
// written in place when no temporary can be.
constexpr std::size_t kPadding = 4096;

} // namespace

ReplacedFile::ReplacedFile(const std::string& path)
    : path_(path), target_(path), first_(std::make_unique<OutputFile>(path)) {
  replaceable_ = first_->seekable() && !first_->is_standard_output();
  if (replaceable_) {
    std::error_code ec;
    // A rename would replace the link itself, so target_ becomes the file it leads to.
    if (std::filesystem::is_symlink(path, ec)) {
      const auto resolved = std::filesystem::canonical(path, ec);
      if (!ec) {
        target_ = resolved.string();
      }
    }
  }
}

void ReplacedFile::discard() {
  if (first_) {
    first_->discard();
    first_.reset();
  }
}

void ReplacedFile::put(const std::string& content, bool final) {
  std::string text = content;
  if (!final) {
    // A content of 3000 bytes takes 7097 with the blanks and the newline, so a later one up to
    // that size fits in place.
    text.append(kPadding, ' ');
    text += '\n';
  }
  if (!replaceable_) {
    if (final && first_) {
      first_->write(text);
      first_->close();
      first_.reset();
    }
    return;
  }
  if (first_) {
    // The first content goes into the file as opened (and emptied).
    first_->begin();
    first_->write(text);
    first_->close();
    first_.reset();
    return;
  }
  const std::string temporary = target_ + "." + std::to_string(OXATOOL_PID) + ".tmp";
  std::error_code ec;
  // No begin() empties the temporary, so a leftover of the same name must go first.
  std::filesystem::remove(temporary, ec);
  int error = 0;
  try {
    OutputFile file(temporary);
    try {
      file.write(text);
      file.sync();
      file.close();
    } catch (...) {
      file.discard();
      throw;
    }
    std::filesystem::rename(temporary, target_, ec);
    if (!ec) {
      return;
    }
    // Saved first, because remove() overwrites ec.
    error = ec.value();
    std::filesystem::remove(temporary, ec);
  } catch (const FileError& e) {
    error = e.error;
  }
  write_in_place(text, error);
}

void ReplacedFile::write_in_place(const std::string& content, int rename_error) {
  std::error_code ec;
  const auto old_size = std::filesystem::file_size(target_, ec);
  // Opening with both in and out keeps the old bytes and does not create a missing file.
  std::fstream file(target_, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) {
    throw FileError("writing " + output_name(path_) + " failed: " + system_reason(rename_error),
                    rename_error);
  }
  std::string text = content;
  // An old size of 7097 and a new text of 5000 bytes give 2097 blanks.
  if (!ec && old_size > text.size()) {
    // Blanks over the rest of the old content: the space it holds is reused.
    text.append(static_cast<std::size_t>(old_size) - text.size(), ' ');
  }
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.flush();
  if (!file) {
    throw FileError("writing " + output_name(path_) + " failed: " + system_reason(rename_error),
                    rename_error);
  }
}

} // namespace oxatool
