/*
 * Shows a run's progress as one line on standard error, overwritten in place with a carriage
 * return. Each update stores the count but redraws only when a coarse step number changes; a
 * message wipes the line, prints itself and draws the line again. The width last drawn is shared
 * by these steps: zero means that no line stands on the screen, so wiping and finishing then print
 * nothing.
 */
#include "console/progress_bar.h"

#include <algorithm>
#include <cstdio>

namespace oxatool {

// A total of 0 is stored as 1, which keeps total_ a valid divisor.
ProgressBar::ProgressBar(bool enabled, std::uint64_t total, double seconds_per_sample)
    : enabled_(enabled), unbounded_(total == 0), total_(std::max<std::uint64_t>(total, 1)),
      seconds_per_sample_(seconds_per_sample) {}

std::string ProgressBar::text(std::uint64_t done) const {
  if (unbounded_) {
    char line[120];
    std::snprintf(line, sizeof line, "%.2f s  %llu samples (Ctrl-C to stop)",
                  static_cast<double>(done) * seconds_per_sample_,
                  static_cast<unsigned long long>(done));
    return line;
  }
  constexpr int kCells = 30;
  const double fraction = static_cast<double>(std::min(done, total_)) / static_cast<double>(total_);
  // Rounds down, so the last cell fills only at the end: 99 of 100 gives 29 of 30 cells.
  const int filled = static_cast<int>(fraction * kCells);
  char line[160];
  std::snprintf(line, sizeof line, "[%s%s] %3d%%  %.2f / %.2f s  %llu samples",
                std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(kCells - filled), '.').c_str(),
                static_cast<int>(fraction * 100), static_cast<double>(done) * seconds_per_sample_,
                static_cast<double>(total_) * seconds_per_sample_,
                static_cast<unsigned long long>(done));
  return line;
}

void ProgressBar::draw() {
  const std::string line = text(done_);
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  drawn_width_ = line.size();
}

void ProgressBar::clear() {
  if (drawn_width_ > 0) {
    std::fprintf(stderr, "\r%s\r", std::string(drawn_width_, ' ').c_str());
    drawn_width_ = 0;
  }
}

void ProgressBar::update(std::uint64_t done) {
  // Kept even when nothing is redrawn, so that message() draws the latest count.
  done_ = done;
  // Redrawn at every tenth of the bar, or every tenth of a second without an end.
  const int permille = unbounded_
                           ? static_cast<int>(static_cast<double>(done) * seconds_per_sample_ * 10)
                           : static_cast<int>(std::min(done, total_) * 1000 / total_);
  if (enabled_ && permille != drawn_permille_) {
    drawn_permille_ = permille;
    draw();
  }
}

void ProgressBar::message(std::string_view line) {
  if (enabled_) {
    clear();
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  // Still -1 before the first update, when there is no bar to put back.
  if (enabled_ && drawn_permille_ >= 0) {
    draw();
  }
}

void ProgressBar::finish() {
  if (enabled_ && drawn_width_ > 0) {
    std::fprintf(stderr, "\n");
    drawn_width_ = 0;
  }
}

} // namespace oxatool
