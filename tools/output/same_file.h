// Whether two outputs named on the command line are one file, also when
// they are spelled differently ("./a.csv" and "a.csv", a link and its
// target, "-" and /dev/stdout).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace oxatool {

bool same_file(const std::string& a, const std::string& b);

// Every pair of `outputs` (what names it, the path) that are one file. The
// null device may be named any number of times.
struct OutputClash {
  std::string first, second, path;
};
std::vector<OutputClash>
output_clashes(const std::vector<std::pair<std::string, std::string>>& outputs);

} // namespace oxatool
