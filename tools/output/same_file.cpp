/*
 * Finds outputs that would write over one another. output_clashes takes each pair once and
 * same_file decides: two existing files are compared by the system's identity, two missing ones by
 * their resolved names, and an existing one never matches a missing one. No file is created, so
 * the answer holds for the file system as it is at the call.
 */
#include "output/same_file.h"

#include "output/output_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace oxatool {

namespace {

namespace fs = std::filesystem;

// Several outputs may share the null device without a clash, since it keeps nothing.
bool null_device(const std::string& path) {
#if defined(_WIN32)
  std::string name = path;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "nul" || name == "\\\\.\\nul";
#else
  return path == "/dev/null";
#endif
}

// The file a name stands for, as the system would open it.
fs::path resolved(const std::string& path) {
#if !defined(_WIN32)
  // With standard output redirected into out.raw, stat() on this path reaches that file, so "-"
  // and "out.raw" are found to be one.
  if (path == kStandardOutput) {
    return "/dev/stdout";
  }
#endif
  return fs::path(path);
}

// Two names of existing files: one file when the system says so.
bool same_existing(const fs::path& a, const fs::path& b) {
#if defined(_WIN32)
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
#else
  // fs::equivalent refuses pipes and devices, which /dev/stdout may be.
  struct stat sa {
  }, sb{};
  // An inode number is unique only within its device, so both must match; hard and symbolic links
  // to one file match too.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
#endif
}

std::string comparable(const fs::path& path) {
  std::error_code ec;
  // Resolves the part of the path that exists and normalizes the rest, so "a.raw" and "./a.raw"
  // compare equal before either is created.
  fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) {
    full = fs::absolute(path, ec).lexically_normal();
  }
  std::string text = full.string();
#if defined(_WIN32)
  // NTFS names are case-insensitive.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
  return text;
}

} // namespace

bool same_file(const std::string& a, const std::string& b) {
  // Must come first: "-" given twice is a clash on Windows too, where the next test returns false.
  if (a == b) {
    return true;
  }
  if (a == kStandardOutput || b == kStandardOutput) {
#if defined(_WIN32)
    return false; // standard output has no other name there
#endif
  }
  const fs::path pa = resolved(a), pb = resolved(b);
  std::error_code ec;
  const bool a_exists = fs::exists(pa, ec), b_exists = fs::exists(pb, ec);
  if (a_exists && b_exists) {
    return same_existing(pa, pb);
  }
  if (a_exists != b_exists) {
    return false;
  }
  return comparable(pa) == comparable(pb);
}

std::vector<OutputClash>
output_clashes(const std::vector<std::pair<std::string, std::string>>& outputs) {
  std::vector<OutputClash> clashes;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const auto& [first, a] = outputs[i];
      const auto& [second, b] = outputs[j];
      if (!null_device(a) && !null_device(b) && same_file(a, b)) {
        // The outer quotes are left out: a.raw and ./a.raw give a.raw' and './a.raw, which reads
        // right once put between quotes.
        clashes.push_back({first, second, a == b ? a : a + "' and '" + b});
      }
    }
  }
  return clashes;
}

} // namespace oxatool
