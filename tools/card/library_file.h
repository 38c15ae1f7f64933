// Which library file the tool has loaded, its version, and whether it
// drives the real card or the simulated one.
#pragma once

#include <optional>
#include <string>

namespace oxatool {

struct LoadedLibrary {
  std::string path;              // "" when the system does not say
  std::string version;           // "" when unknown
  std::optional<bool> simulated; // unknown when the file does not say
  std::string variant_source;    // how the variant was told

  // "simulated card", "real card" or "unknown".
  std::string variant() const {
    return !simulated ? "unknown" : *simulated ? "simulated card" : "real card";
  }
};

LoadedLibrary loaded_library();

} // namespace oxatool
