/*
 * Reduces an acquisition to a bounded set of buckets, holding the lowest and highest code of each
 * channel, and draws them as one SVG picture. write() cuts its samples into scans, add_scan() puts
 * each into the last bucket or opens a new one, and halve() merges neighbours once the limit is
 * reached. counts_, lows_ and highs_ must change together: bucket b covers counts_[b] scans, and
 * its values for channel c stand at b * n + c, n being the scan size. svg() reads this state
 * without changing it, so the picture can be drawn at the start, during the run and at its end.
 */
#include "output/svg_plot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace oxatool {

namespace {

constexpr double kWidth = 960, kHeight = 540;
constexpr double kLeft = 90, kRight = 830, kTop = 56, kBottom = 470;
// Two buckets per unit of plot width, 1480 in all. Halving leaves 740, so a long run still has at
// least one per unit.
constexpr std::size_t kMaxBuckets = 2 * static_cast<std::size_t>(kRight - kLeft);
// The plot is rewritten whole at most this often while the run goes on.
constexpr double kRedrawSeconds = 5.0;

// The time axis in s, ms or µs, whichever keeps its numbers readable.
struct TimeUnit {
  const char* name;
  double per_second;
};
// A run of 0.25 s is below 1 s and gets ms, so its axis ends at 250.
TimeUnit time_unit(double duration_s) {
  if (duration_s < 1e-3) {
    return {"\u00b5s", 1e6};
  }
  if (duration_s < 1.0) {
    return {"ms", 1e3};
  }
  return {"s", 1.0};
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Works character by character, so an inserted entity is not escaped again. Quotes stay as they
// are: the result is for element text, not for attribute values.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  }
  return out;
}

// Decimals that a multiple of `step` needs: 0.05 has the logarithm -1.3, floored to -2, so 2; a
// step of 20 gives 0. The 1e-9 keeps an exact power of ten from falling to the next lower exponent
// by rounding.
int decimals_for(double step) {
  return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
}

} // namespace

double nice_step(double span, int target) {
  // Of 1, 2, 5 and 10 times the power of ten below span / target, the step
  // whose number of intervals comes nearest to the target.
  const double raw = span / std::max(target, 1);
  // `span` must be positive for the logarithm. For span 7 and target 8, raw is 0.875 and power
  // 0.1; the steps 0.1, 0.2, 0.5 and 1 give 70, 35, 14 and 7 intervals, so 1 wins.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double best = power;
  for (double factor : {2.0, 5.0, 10.0}) {
    if (std::abs(span / (factor * power) - target) < std::abs(span / best - target)) {
      best = factor * power;
    }
  }
  return best;
}

std::vector<double> nice_ticks(double lo, double hi, int target) {
  const double step = nice_step(hi - lo, target);
  std::vector<double> ticks;
  // k counts whole steps and each tick is k * step, so rounding errors do not add up. The 1e-9 of
  // a step keeps a tick that lies on either end of the range.
  for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1) {
    // Rounding up a small negative number gives -0.0, which would be printed with a minus sign.
    ticks.push_back(std::abs(k) < 0.5 ? 0.0 : k * step);
  }
  return ticks;
}

std::string plot_colour(std::size_t index) {
  // 32 hues 7/32 of a turn apart, so that neighbouring channels differ most,
  // in two lightnesses that alternate: distinct up to 32 channels, then again.
  const std::size_t i = index % 32;
  // 7 and 32 have no common factor, so the 32 hues all differ: index 1 is at 78.75 degrees, index
  // 5 at 393.75 - 360 = 33.75.
  const double hue = std::fmod(static_cast<double>(i) * 78.75, 360.0);
  const double lightness = i % 2 == 0 ? 0.40 : 0.58;
  const double saturation = 0.85;
  // Conversion from hue, saturation and lightness to RGB. Index 0 has chroma 0.8 * 0.85 = 0.68 and
  // m = 0.40 - 0.34 = 0.06, so red is 0.74, the others 0.06: #bd0f0f.
  const double chroma = (1 - std::abs(2 * lightness - 1)) * saturation;
  const double h = hue / 60.0;
  const double x = chroma * (1 - std::abs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (h < 1) {
    r = chroma, g = x;
  } else if (h < 2) {
    r = x, g = chroma;
  } else if (h < 3) {
    g = chroma, b = x;
  } else if (h < 4) {
    g = x, b = chroma;
  } else if (h < 5) {
    r = x, b = chroma;
  } else {
    r = chroma, b = x;
  }
  const double m = lightness - chroma / 2;
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround((r + m) * 255)),
                static_cast<int>(std::lround((g + m) * 255)),
                static_cast<int>(std::lround((b + m) * 255)));
  return text;
}

// The plot keeps its own copy of `info`, and the names are worked out once because the layout of a
// scan stays the same throughout.
SvgPlot::SvgPlot(const std::string& path, const StreamInfo& info, std::string title)
    : file_(path), info_(info), title_(std::move(title)), names_(channel_names(info)) {}

// A default summary has the end Running, which puts "(running)" in the title; drawn_ is still
// false, so the time limit does not hold this first picture back.
void SvgPlot::begin() {
  checkpoint(RunSummary{});
}

void SvgPlot::checkpoint(const RunSummary& so_far) {
  const auto now = std::chrono::steady_clock::now();
  // An output that cannot be replaced gets no intermediate picture, only the one from finish().
  if (file_.replaceable() && (!drawn_ || now >= next_draw_)) {
    // drawn_ and next_draw_ are set after the replacement, so if that throws, the next checkpoint
    // is not held back by the time limit.
    file_.replace(svg(so_far));
    drawn_ = true;
    next_draw_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(kRedrawSeconds));
  }
}

// Merges buckets 2i and 2i + 1 into bucket i, in place: i is never beyond 2i, so nothing is
// overwritten before it has been read. add_scan() calls this only when the last bucket is full, so
// the merged buckets are full at the doubled size too.
void SvgPlot::halve() {
  const std::size_t n = info_.scan_size();
  const std::size_t kept = (counts_.size() + 1) / 2;
  for (std::size_t i = 0; i < kept; ++i) {
    // With an odd number of buckets the last one is paired with itself; its scans are then counted
    // once, so counts of 4, 4, 4 become 8, 4.
    const std::size_t a = 2 * i, b = std::min(2 * i + 1, counts_.size() - 1);
    for (std::size_t c = 0; c < n; ++c) {
      lows_[i * n + c] = std::min(lows_[a * n + c], lows_[b * n + c]);
      highs_[i * n + c] = std::max(highs_[a * n + c], highs_[b * n + c]);
    }
    counts_[i] = counts_[a] + (b != a ? counts_[b] : 0);
  }
  counts_.resize(kept);
  lows_.resize(kept * n);
  highs_.resize(kept * n);
  bucket_scans_ *= 2;
}

void SvgPlot::add_scan(const std::uint16_t* scan) {
  const std::size_t n = info_.scan_size();
  if (counts_.empty() || counts_.back() == bucket_scans_) {
    if (counts_.size() == kMaxBuckets) {
      halve();
    }
  }
  // Tested again because halve() changes both sides: 1480 buckets of 1 scan become 740 of 2, the
  // last is full again, and this scan opens bucket 741.
  if (counts_.empty() || counts_.back() == bucket_scans_) {
    counts_.push_back(1);
    // The first scan is both the low and the high of its bucket, so no artificial starting values
    // are needed.
    lows_.insert(lows_.end(), scan, scan + n);
    highs_.insert(highs_.end(), scan, scan + n);
  } else {
    ++counts_.back();
    const std::size_t at = (counts_.size() - 1) * n;
    for (std::size_t c = 0; c < n; ++c) {
      lows_[at + c] = std::min(lows_[at + c], scan[c]);
      highs_[at + c] = std::max(highs_[at + c], scan[c]);
    }
  }
  ++scans_;
}

// Relies on whole scans: a shorter rest at the end is left out, not carried over to the next call.
void SvgPlot::write(std::span<const std::uint16_t> samples) {
  const std::size_t n = info_.scan_size();
  for (std::size_t at = 0; at + n <= samples.size(); at += n) {
    add_scan(samples.data() + at);
  }
}

std::string SvgPlot::svg(const RunSummary& summary) const {
  const std::size_t n = info_.scan_size();
  // Ranges: the whole run in time, the data's range (padded) in volts.
  const TimeUnit unit =
      time_unit(static_cast<double>(std::max<std::uint64_t>(scans_, 1)) * info_.scan_period());
  // From here on, times are in the axis unit. 8 channels at 100000 Hz have a scan period of 0.08
  // ms; 5000 scans then last 400 ms. Counting at least one scan keeps the axis from having no
  // length before the first sample.
  const double scan_period = info_.scan_period() * unit.per_second;
  const double duration = static_cast<double>(std::max<std::uint64_t>(scans_, 1)) * scan_period;
  double vlo = 0, vhi = 0;
  if (!lows_.empty()) {
    vlo = info_.volts(*std::min_element(lows_.begin(), lows_.end()));
    vhi = info_.volts(*std::max_element(highs_.begin(), highs_.end()));
  }
  // 5 % of the data's range, but at least 16 codes: a flat trace or an empty plot would otherwise
  // have no height, and py() would divide by zero.
  const double pad = std::max((vhi - vlo) * 0.05, info_.volts_per_code() * 16);
  const double ystep = nice_step(vhi - vlo + 2 * pad, 6);
  // Both ends move outwards to a multiple of the step. Data from 0.3 to 2.1 V is padded to 0.21
  // and 2.19, the step is 0.5, and the axis runs from 0 to 2.5.
  vlo = std::floor((vlo - pad) / ystep) * ystep;
  vhi = std::ceil((vhi + pad) / ystep) * ystep;
  auto px = [&](double t) { return kLeft + (kRight - kLeft) * t / duration; };
  // SVG's y grows downwards, so higher voltages are subtracted from the bottom edge.
  auto py = [&](double v) { return kBottom - (kBottom - kTop) * (v - vlo) / (vhi - vlo); };

  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth, 0) + "\" height=\"" +
       fixed(kHeight, 0) +
       "\" viewBox=\"0 0 960 540\" font-family=\"sans-serif\" font-size=\"13\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += title_element(summary);
  s += "<defs><clipPath id=\"area\"><rect x=\"" + fixed(kLeft, 1) + "\" y=\"" + fixed(kTop, 1) +
       "\" width=\"" + fixed(kRight - kLeft, 1) + "\" height=\"" + fixed(kBottom - kTop, 1) +
       "\"/></clipPath></defs>\n";

  // Grid and ticks.
  const double xstep = nice_step(duration, 8);
  for (double t : nice_ticks(0, duration, 8)) {
    const std::string x = fixed(px(t), 1);
    s += "<line x1=\"" + x + "\" y1=\"" + fixed(kTop, 1) + "\" x2=\"" + x + "\" y2=\"" +
         fixed(kBottom, 1) + "\" stroke=\"#e0e0e0\"/>\n";
    s += "<line x1=\"" + x + "\" y1=\"" + fixed(kBottom, 1) + "\" x2=\"" + x + "\" y2=\"" +
         fixed(kBottom + 6, 1) + "\" stroke=\"black\"/>\n";
    s += "<text x=\"" + x + "\" y=\"" + fixed(kBottom + 21, 1) + "\" text-anchor=\"middle\">" +
         fixed(t, decimals_for(xstep)) + "</text>\n";
  }
  for (double v : nice_ticks(vlo, vhi, 6)) {
    const std::string y = fixed(py(v), 1);
    s += "<line x1=\"" + fixed(kLeft, 1) + "\" y1=\"" + y + "\" x2=\"" + fixed(kRight, 1) +
         "\" y2=\"" + y + "\" stroke=\"#e0e0e0\"/>\n";
    s += "<line x1=\"" + fixed(kLeft - 6, 1) + "\" y1=\"" + y + "\" x2=\"" + fixed(kLeft, 1) +
         "\" y2=\"" + y + "\" stroke=\"black\"/>\n";
    s += "<text x=\"" + fixed(kLeft - 9, 1) + "\" y=\"" + fixed(py(v) + 4.5, 1) +
         "\" text-anchor=\"end\">" + fixed(v, decimals_for(ystep)) + "</text>\n";
  }

  // Traces.
  for (std::size_t c = 0; c < n; ++c) {
    std::string points;
    std::uint64_t first = 0;
    // `first` is the number of scans before bucket b. The sum must come before ++b, or it would
    // add the next bucket's count.
    for (std::size_t b = 0; b < counts_.size(); first += counts_[b], ++b) {
      // The middle of the bucket: with 8 scans before it and 4 in it, scans 8 to 11, this is 9.5
      // scan periods.
      const double t =
          (static_cast<double>(first) + static_cast<double>(counts_[b] - 1) / 2) * scan_period;
      const std::string x = fixed(px(t), 2);
      const double lo = info_.volts(lows_[b * n + c]);
      const double hi = info_.volts(highs_[b * n + c]);
      // Even buckets go from low to high, odd ones from high to low, so the line between
      // neighbours joins high to high or low to low and adds no full-height diagonals. A bucket of
      // one scan has equal ends and needs one point.
      points += x + "," + fixed(py(b % 2 == 0 ? lo : hi), 2) + " ";
      if (counts_[b] > 1) {
        points += x + "," + fixed(py(b % 2 == 0 ? hi : lo), 2) + " ";
      }
    }
    s += "<polyline clip-path=\"url(#area)\" fill=\"none\" stroke-width=\"1.2\" stroke=\"" +
         plot_colour(c) + "\" points=\"" + points + "\"/>\n";
  }

  // Frame, axis labels, legend.
  s += "<rect x=\"" + fixed(kLeft, 1) + "\" y=\"" + fixed(kTop, 1) + "\" width=\"" +
       fixed(kRight - kLeft, 1) + "\" height=\"" + fixed(kBottom - kTop, 1) +
       "\" fill=\"none\" stroke=\"black\"/>\n";
  s += "<text x=\"" + fixed((kLeft + kRight) / 2, 1) + "\" y=\"" + fixed(kBottom + 48, 1) +
       "\" text-anchor=\"middle\">time (" + unit.name + ")</text>\n";
  s += "<text transform=\"translate(24 " + fixed((kTop + kBottom) / 2, 1) +
       ") rotate(-90)\" text-anchor=\"middle\">voltage (V)</text>\n";
  // The legend names the channels as the CSV's columns do; at many channels
  // its rows and letters shrink to fit beside the plot.
  const double row =
      std::min(20.0, (kBottom - kTop) / static_cast<double>(std::max<std::size_t>(n, 1)));
  // Up to 20 channels keep the full row of 20; 32 channels get 414 / 32 = 12.9, and letters of
  // 11.4.
  const double letters = std::min(13.0, row - 1.5);
  for (std::size_t c = 0; c < n; ++c) {
    // The middle of the row, where the colour sample lies; the text's baseline is set lower by
    // 0.35 of the letter size to centre it on that line.
    const double y = kTop + row / 2 + row * static_cast<double>(c);
    s += "<line x1=\"" + fixed(kRight + 16, 1) + "\" y1=\"" + fixed(y, 1) + "\" x2=\"" +
         fixed(kRight + 40, 1) + "\" y2=\"" + fixed(y, 1) + "\" stroke-width=\"" +
         fixed(std::min(2.5 * row / 12, 6.0), 1) + "\" stroke=\"" + plot_colour(c) + "\"/>\n";
    s += "<text x=\"" + fixed(kRight + 46, 1) + "\" y=\"" + fixed(y + letters * 0.35, 1) +
         "\" font-size=\"" + fixed(letters, 1) + "\">" + escaped(names_[c]) + "</text>\n";
  }
  // Comes last because SVG paints in document order, so the text lies over the grid.
  if (scans_ == 0) {
    s += "<text x=\"" + fixed((kLeft + kRight) / 2, 1) + "\" y=\"" +
         fixed((kTop + kBottom) / 2, 1) + "\" text-anchor=\"middle\">no samples</text>\n";
  }
  return s + "</svg>\n";
}

std::string SvgPlot::title_element(const RunSummary& summary) const {
  std::string title = title_;
  if (summary.end == RunEnd::Running) {
    title += " (running)";
  } else if (summary.end == RunEnd::StopRequest) {
    title += " (interrupted)";
  } else if (summary.end != RunEnd::Complete) {
    title += " (ended by " + summary.ended_by() + ")";
  }
  // Sans-serif bold letters are about 0.6 of the font size wide: a longer
  // title is squeezed to the width of the picture.
  constexpr double kFont = 16, kRoom = kWidth - 40;
  std::string fit;
  // Measured before escaping, so an ampersand counts as one letter. The size is in bytes; from 96
  // on, 96 * 9.6 = 921.6 exceeds the room of 920.
  if (static_cast<double>(title.size()) * kFont * 0.6 > kRoom) {
    fit = " textLength=\"" + fixed(kRoom, 0) + "\" lengthAdjust=\"spacingAndGlyphs\"";
  }
  return "<text x=\"" + fixed(kWidth / 2, 1) +
         "\" y=\"30\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\"" + fit + ">" +
         escaped(title) + "</text>\n";
}

// Not bound to the redraw interval, so the final picture includes the samples since the last
// redraw.
void SvgPlot::finish(const RunSummary& summary) {
  file_.finish(svg(summary));
}

} // namespace oxatool
