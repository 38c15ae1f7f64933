// The page's files, embedded in the binary at build time (embed_assets.cmake),
// so the live view needs nothing from the network or the disk.
#pragma once

#include <cstddef>
#include <string_view>

namespace oxatool::scope {

struct Asset {
  const char* name; // "index.html"
  const char* type; // its media type
  const char* bytes;
  std::size_t size;
};

// The asset of that name, or nullptr.
const Asset* find_asset(std::string_view name);

} // namespace oxatool::scope
