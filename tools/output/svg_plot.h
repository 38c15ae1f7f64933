// SVG plot of an acquisition: one trace per channel against time, with axes,
// ticks, grid, units and a legend. Long runs are reduced to a min/max envelope
// per pixel column, so memory and file size stay bounded.
#pragma once

#include "output/output_file.h"
#include "output/sample_sink.h"

#include <memory>
#include <string>
#include <vector>

namespace oxatool {

class SvgPlot : public SampleSink {
public:
  SvgPlot(const std::string& path, const StreamInfo& info, std::string title);
  void write(std::span<const std::uint16_t> samples) override;
  void finish(const RunSummary& summary) override;
  // The plot of what was written so far.
  std::string svg(const RunSummary& summary) const;

private:
  void add_scan(const std::uint16_t* scan);
  void halve();

  std::unique_ptr<OutputFile> file_; // created at once: a bad path fails before the run
  StreamInfo info_;
  std::string title_;
  std::uint64_t scans_ = 0;
  std::uint64_t bucket_scans_ = 1;    // scans per bucket of every bucket but the last
  std::vector<std::uint64_t> counts_; // scans in each bucket
  std::vector<std::uint16_t> lows_;   // bucket * channels + channel
  std::vector<std::uint16_t> highs_;
};

// Tick positions at a step of 1, 2 or 5 times a power of ten, about `target`
// of them between lo and hi.
double nice_step(double span, int target);
std::vector<double> nice_ticks(double lo, double hi, int target);

} // namespace oxatool
