// SVG plot of an acquisition: one trace per channel against time, with axes,
// ticks, grid, units and a legend. Long runs are reduced to a min/max envelope
// per pixel column, so memory and file size stay bounded.
#pragma once

#include "output/replaced_file.h"
#include "output/sample_sink.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace oxatool {

class SvgPlot : public SampleSink {
public:
  SvgPlot(const std::string& path, const StreamInfo& info, std::string title);
  // A plot from the start ("(running)" in its title), redrawn every few
  // seconds and when the run has ended, each time whole.
  void begin() override;
  void write(std::span<const std::uint16_t> samples) override;
  void checkpoint(const RunSummary& so_far) override;
  void finish(const RunSummary& summary) override;
  void discard() override { file_.discard(); }
  // The plot of what was written so far.
  std::string svg(const RunSummary& summary) const;

private:
  void add_scan(const std::uint16_t* scan);
  void halve();
  std::string title_element(const RunSummary& summary) const;

  ReplacedFile file_; // created at once: a bad path fails before the run
  StreamInfo info_;
  std::string title_;
  std::vector<std::string> names_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point next_draw_{};
  std::uint64_t scans_ = 0;
  std::uint64_t bucket_scans_ = 1;    // scans per bucket of every bucket but the last
  std::vector<std::uint64_t> counts_; // scans in each bucket
  std::vector<std::uint16_t> lows_;   // bucket * channels + channel
  std::vector<std::uint16_t> highs_;
};

// The colour of the trace at scan position `index`: distinct up to 32.
std::string plot_colour(std::size_t index);

// Tick positions at a step of 1, 2 or 5 times a power of ten, about `target`
// of them between lo and hi.
double nice_step(double span, int target);
std::vector<double> nice_ticks(double lo, double hi, int target);

} // namespace oxatool
