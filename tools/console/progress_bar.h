// A one-line progress bar on standard error, redrawn in place. When disabled
// (standard error is no terminal, or --quiet) it draws nothing, and messages
// are printed as plain lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oxatool {

class ProgressBar {
public:
  // total 0: a run until stopped, shown as time and samples without a bar.
  ProgressBar(bool enabled, std::uint64_t total, double seconds_per_sample);
  void update(std::uint64_t done);
  // Prints `line` on standard error without breaking the bar.
  void message(std::string_view line);
  // Leaves the bar's last state on its own line.
  void finish();
  // The bar's text for `done` of the total.
  std::string text(std::uint64_t done) const;

private:
  void draw();
  void clear();

  bool enabled_;
  bool unbounded_;
  std::uint64_t total_;
  double seconds_per_sample_;
  std::uint64_t done_ = 0;
  int drawn_permille_ = -1;
  std::size_t drawn_width_ = 0;
};

} // namespace oxatool
