#include "output/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace oxatool {

namespace {

constexpr double kWidth = 960, kHeight = 540;
constexpr double kLeft = 90, kRight = 830, kTop = 56, kBottom = 470;
constexpr std::size_t kMaxBuckets = 2 * static_cast<std::size_t>(kRight - kLeft);
const char* const kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  }
  return out;
}

int decimals_for(double step) {
  return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
}

} // namespace

double nice_step(double span, int target) {
  // Of 1, 2, 5 and 10 times the power of ten below span / target, the step
  // whose number of intervals comes nearest to the target.
  const double raw = span / std::max(target, 1);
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
  for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1) {
    ticks.push_back(std::abs(k) < 0.5 ? 0.0 : k * step);
  }
  return ticks;
}

SvgPlot::SvgPlot(const std::string& path, const StreamInfo& info, std::string title)
    : file_(std::make_unique<OutputFile>(path)), info_(info), title_(std::move(title)) {}

void SvgPlot::halve() {
  const std::size_t n = info_.scan_size();
  const std::size_t kept = (counts_.size() + 1) / 2;
  for (std::size_t i = 0; i < kept; ++i) {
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
  if (counts_.empty() || counts_.back() == bucket_scans_) {
    counts_.push_back(1);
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

void SvgPlot::write(std::span<const std::uint16_t> samples) {
  const std::size_t n = info_.scan_size();
  for (std::size_t at = 0; at + n <= samples.size(); at += n) {
    add_scan(samples.data() + at);
  }
}

std::string SvgPlot::svg(const RunSummary& summary) const {
  const std::size_t n = info_.scan_size();
  // Ranges: the whole run in time, the data's range (padded) in volts.
  const double duration =
      static_cast<double>(std::max<std::uint64_t>(scans_, 1)) * info_.scan_period();
  double vlo = 0, vhi = 0;
  if (!lows_.empty()) {
    vlo = info_.volts(*std::min_element(lows_.begin(), lows_.end()));
    vhi = info_.volts(*std::max_element(highs_.begin(), highs_.end()));
  }
  const double pad = std::max((vhi - vlo) * 0.05, info_.volts_per_code() * 16);
  const double ystep = nice_step(vhi - vlo + 2 * pad, 6);
  vlo = std::floor((vlo - pad) / ystep) * ystep;
  vhi = std::ceil((vhi + pad) / ystep) * ystep;
  auto px = [&](double t) { return kLeft + (kRight - kLeft) * t / duration; };
  auto py = [&](double v) { return kBottom - (kBottom - kTop) * (v - vlo) / (vhi - vlo); };

  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth, 0) + "\" height=\"" +
       fixed(kHeight, 0) +
       "\" viewBox=\"0 0 960 540\" font-family=\"sans-serif\" font-size=\"13\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + fixed((kLeft + kRight) / 2, 1) +
       "\" y=\"30\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">" +
       escaped(title_ + (summary.interrupted ? " (interrupted)" : "")) + "</text>\n";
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
    for (std::size_t b = 0; b < counts_.size(); first += counts_[b], ++b) {
      const double t = (static_cast<double>(first) + static_cast<double>(counts_[b] - 1) / 2) *
                       info_.scan_period();
      const std::string x = fixed(px(t), 2);
      const double lo = info_.volts(lows_[b * n + c]);
      const double hi = info_.volts(highs_[b * n + c]);
      points += x + "," + fixed(py(b % 2 == 0 ? lo : hi), 2) + " ";
      if (counts_[b] > 1) {
        points += x + "," + fixed(py(b % 2 == 0 ? hi : lo), 2) + " ";
      }
    }
    s += "<polyline clip-path=\"url(#area)\" fill=\"none\" stroke-width=\"1.2\" stroke=\"" +
         std::string(kColours[c % std::size(kColours)]) + "\" points=\"" + points + "\"/>\n";
  }

  // Frame, axis labels, legend.
  s += "<rect x=\"" + fixed(kLeft, 1) + "\" y=\"" + fixed(kTop, 1) + "\" width=\"" +
       fixed(kRight - kLeft, 1) + "\" height=\"" + fixed(kBottom - kTop, 1) +
       "\" fill=\"none\" stroke=\"black\"/>\n";
  s += "<text x=\"" + fixed((kLeft + kRight) / 2, 1) + "\" y=\"" + fixed(kBottom + 48, 1) +
       "\" text-anchor=\"middle\">time (s)</text>\n";
  s += "<text transform=\"translate(24 " + fixed((kTop + kBottom) / 2, 1) +
       ") rotate(-90)\" text-anchor=\"middle\">voltage (V)</text>\n";
  const double row =
      std::min(20.0, (kBottom - kTop) / static_cast<double>(std::max<std::size_t>(n, 1)));
  for (std::size_t c = 0; c < n; ++c) {
    const double y = kTop + 10 + row * static_cast<double>(c);
    s += "<line x1=\"" + fixed(kRight + 16, 1) + "\" y1=\"" + fixed(y, 1) + "\" x2=\"" +
         fixed(kRight + 40, 1) + "\" y2=\"" + fixed(y, 1) + "\" stroke-width=\"2.5\" stroke=\"" +
         kColours[c % std::size(kColours)] + "\"/>\n";
    s += "<text x=\"" + fixed(kRight + 46, 1) + "\" y=\"" + fixed(y + 4.5, 1) + "\">ch" +
         std::to_string(info_.channels[c]) + "</text>\n";
  }
  if (scans_ == 0) {
    s += "<text x=\"" + fixed((kLeft + kRight) / 2, 1) + "\" y=\"" +
         fixed((kTop + kBottom) / 2, 1) + "\" text-anchor=\"middle\">no samples</text>\n";
  }
  return s + "</svg>\n";
}

void SvgPlot::finish(const RunSummary& summary) {
  file_->write(svg(summary));
  file_->close();
}

} // namespace oxatool
