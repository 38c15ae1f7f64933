/*
 * Keeps the sample file formats in one list sorted by name, and finds them by name or by a path's
 * extension. The lookups return pointers into that list, and a later registration may move its
 * elements, so pointers are to be taken only once all formats are registered.
 */
#include "output/file_formats.h"

#include <algorithm>
#include <cctype>

namespace oxatool {

namespace {

// Built on first use, so that the formats' static initialisers may run in
// any order.
std::vector<FileFormat>& registry() {
  static std::vector<FileFormat> formats;
  return formats;
}

} // namespace

bool register_file_format(FileFormat format) {
  auto& formats = registry();
  // The sorted place makes the list independent of the order in which the initialisers run.
  const auto at =
      std::lower_bound(formats.begin(), formats.end(), format.name,
                       [](const FileFormat& f, const std::string& name) { return f.name < name; });
  formats.insert(at, std::move(format));
  // A value to return lets the initialiser of a namespace-scope constant make this call.
  return true;
}

const std::vector<FileFormat>& file_formats() {
  return registry();
}

const FileFormat* find_file_format(const std::string& name) {
  for (const FileFormat& format : registry()) {
    if (format.name == name) {
      return &format;
    }
  }
  return nullptr;
}

const FileFormat* file_format_for_path(const std::string& path) {
  const auto dot = path.find_last_of('.');
  const auto slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "runs.d/out" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) {
    return nullptr;
  }
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const FileFormat& format : registry()) {
    if (std::find(format.extensions.begin(), format.extensions.end(), extension) !=
        format.extensions.end()) {
      return &format;
    }
  }
  return nullptr;
}

std::string file_format_names(const std::string& last_separator) {
  std::string text;
  const auto& formats = registry();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) {
      // Three names a, b and c give "a, b or c" with the default separator.
      text += i + 1 == formats.size() ? last_separator : ", ";
    }
    text += formats[i].name;
  }
  return text;
}

} // namespace oxatool
