// An output whose whole content is replaced at once (the metadata, the
// plot): the new content goes to a temporary file beside it, which is then
// renamed over it, so that a reader finds the old content or the new, never
// a part. Where the temporary cannot be written (a full disk), the content
// is written in place over the old, which was padded to leave room for it.
// Standard output, a device or a pipe gets the content once, when final.
#pragma once

#include "output/output_file.h"

#include <memory>
#include <string>

namespace oxatool {

class ReplacedFile {
public:
  // Opens (creates) `path` at once, so that a path that cannot be written
  // fails before the run.
  explicit ReplacedFile(const std::string& path);

  // Whether the content can be replaced while the run goes on (a regular file).
  bool replaceable() const { return replaceable_; }
  // A content before the final one: padded so that a later one fits in place.
  void replace(const std::string& content) { put(content, false); }
  // The final content; closes the file.
  void finish(const std::string& content) { put(content, true); }
  // Removes the file if it was created here.
  void discard();

  const std::string& path() const { return path_; }

private:
  void put(const std::string& content, bool final);
  void write_in_place(const std::string& content, int rename_error);

  std::string path_;
  std::string target_; // the file itself, where path_ is a link to it
  std::unique_ptr<OutputFile> first_;
  bool replaceable_ = false;
};

} // namespace oxatool
