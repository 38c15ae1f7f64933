// The SVG plot: axes, ticks, units, one trace per channel, a legend, and a
// bounded size however long the run.
#include "output/svg_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

using namespace oxatool;

namespace {

StreamInfo stream(int channels) {
  StreamInfo info;
  info.rate_hz = 10240;
  for (int c = 0; c < channels; ++c) {
    // Numbers start at 2, so a legend that prints the index instead of the channel number is
    // caught.
    info.channels.push_back(c + 2);
  }
  return info;
}

// Continues one character after each hit, so overlapping matches count too.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Numbers of the form d.ddd of the tick labels under an anchor.
std::vector<double> labels(const std::string& svg, const std::string& anchor) {
  // Collects labels in document order. Titles under the same anchor are skipped because the
  // pattern accepts nothing but a number between the tags.
  std::vector<double> values;
  const std::regex label("text-anchor=\"" + anchor + "\">(-?[0-9.]+)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator();
       ++it) {
    values.push_back(std::stod((*it)[1]));
  }
  return values;
}

// Feeds a sine of a different frequency per channel through the plot and returns the SVG text. The
// amplitude must stay below 32768, or the codes would wrap around.
std::string plot(int channels, std::uint64_t scans, double amplitude_codes) {
  const StreamInfo info = stream(channels);
  SvgPlot plot("/dev/null", info, "title & <test>");
  std::vector<std::uint16_t> block;
  for (std::uint64_t s = 0; s < scans; ++s) {
    for (int c = 0; c < channels; ++c) {
      const double phase = static_cast<double>(s) * (c + 1) * 0.01;
      block.push_back(
          static_cast<std::uint16_t>(32768 + std::lround(amplitude_codes * std::sin(phase))));
    }
    // Tested after a complete scan, so each write holds whole scans; with 3 channels that is 4002
    // samples. The second condition sends the remainder, and with no scans nothing is written at
    // all.
    if (block.size() >= 4000 || s + 1 == scans) {
      plot.write(block);
      block.clear();
    }
  }
  RunSummary summary;
  summary.samples = scans * static_cast<std::uint64_t>(channels);
  return plot.svg(summary);
}

} // namespace

TEST(SvgPlot, HasOneTracePerChannelAxesUnitsAndALegend) {
  for (int channels : {1, 4, 16}) {
    const std::string svg = plot(channels, 3000, 3000);
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_EQ(count(svg, "<polyline"), static_cast<std::size_t>(channels));
    // 3000 scans at 10240 Hz: 0.29 s of one channel, 1.2 s and more of several.
    EXPECT_EQ(count(svg, channels == 1 ? "time (ms)" : "time (s)"), 1u);
    EXPECT_EQ(count(svg, "voltage (V)"), 1u);
    EXPECT_EQ(count(svg, "title &amp; &lt;test&gt;"), 1u);
    for (int c = 0; c < channels; ++c) {
      // The angle brackets make the label match as a whole, so ch1 would not be found inside ch17.
      EXPECT_EQ(count(svg, ">ch" + std::to_string(c + 2) + "<"), 1u);
    }
  }
}

TEST(SvgPlot, TicksCoverTheTimeAndVoltageOfTheData) {
  const StreamInfo info = stream(2);
  const std::uint64_t scans = 5120;
  const double amplitude = 3000; // codes: about 0.92 V
  const std::string svg = plot(2, scans, amplitude);
  // Time labels are centred under their ticks and voltage labels end at the axis, so the anchor
  // tells the two axes apart.
  const std::vector<double> times = labels(svg, "middle");
  ASSERT_GE(times.size(), 4u);
  EXPECT_EQ(times.front(), 0.0);
  // 5120 scans of 2 channels at 10240 Hz last 1 s, and no tick may lie past that.
  EXPECT_LE(times.back(), static_cast<double>(scans) * info.scan_period());
  const std::vector<double> volts = labels(svg, "end");
  ASSERT_GE(volts.size(), 4u);
  const double peak = amplitude * assume::volts_per_code(assume::kDefaultFullScaleVolts, 1);
  // The peak is about 0.916 V. The ticks must reach 90 % of it on both sides, yet span at most 4
  // peaks, so the trace is neither cut off nor squeezed flat.
  EXPECT_LE(volts.front(), -peak * 0.9);
  EXPECT_GE(volts.back(), peak * 0.9);
  EXPECT_LE(volts.back() - volts.front(), 4 * peak);
}

TEST(SvgPlot, LongRunsStayBounded) {
  const std::string shorter = plot(2, 20000, 1000);
  const std::string longer = plot(2, 400000, 1000);
  // Twenty times the scans may not even double the text, so the plot has to reduce its points
  // instead of drawing each sample.
  EXPECT_LT(longer.size(), 2 * shorter.size());
  EXPECT_EQ(count(longer, "<polyline"), 2u);
}

TEST(SvgPlot, AnEmptyRunStillGivesAPlot) {
  const std::string svg = plot(3, 0, 0);
  EXPECT_EQ(count(svg, "no samples"), 1u);
  EXPECT_EQ(count(svg, "</svg>"), 1u);
}

TEST(NiceTicks, StepsAreOneTwoOrFiveTimesAPowerOfTen) {
  for (double span : {0.0007, 0.3, 1.0, 2.9, 17.0, 440.0, 123456.0}) {
    const double step = nice_step(span, 6);
    // The small addition guards against a logarithm that lands just below a whole number: a step
    // of 1000 would then give a mantissa of 10 instead of 1.
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-12));
    EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 ||
                std::abs(mantissa - 5) < 1e-9)
        << span << " -> " << step;
    const std::vector<double> ticks = nice_ticks(-span / 3, span, 6);
    // The range is 4/3 of the span while the step was chosen for the span alone, so the count may
    // differ from the 6 asked for.
    EXPECT_GE(ticks.size(), 4u) << span;
    EXPECT_LE(ticks.size(), 13u) << span;
    EXPECT_GE(ticks.front(), -span / 3 - 1e-12);
    EXPECT_LE(ticks.back(), span + 1e-12);
  }
}
