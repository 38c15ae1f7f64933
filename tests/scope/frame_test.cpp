// The live view's frames: trigger search, min/max per column, measurements,
// spectrum, settings from the page, and the sample ring's overwrite check.
#include "scope/server/frame.h"
#include "scope/server/sample_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <thread>

namespace oxatool::scope {
namespace {

// One channel: a sine of `period` scans and `amplitude` codes around 32768,
// plus `noise` codes alternating in sign.
std::vector<std::uint16_t> sine(std::size_t scans, double period, double amplitude, int noise = 0) {
  std::vector<std::uint16_t> out(scans);
  for (std::size_t i = 0; i < scans; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(i) / period);
    out[i] = static_cast<std::uint16_t>(32768 + std::lround(v) + (i % 2 == 0 ? noise : -noise));
  }
  return out;
}

TEST(ScopeTrigger, FindsTheLastArmedCrossingInTheRange) {
  const auto samples = sine(1000, 200, 1000); // rising through 32768 at 0, 200, ..., 800
  struct Case {
    bool rising;
    std::uint64_t from, to;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {true, 0, 1000, 800},  // the last one
      {true, 0, 700, 600},   // the range's end bounds the search
      {false, 0, 1000, 900}, // falling at 100, 300, ...
      {true, 810, 990, {}},  // none inside
      {true, 790, 810, 800}, // armed before the range begins
  };
  for (const Case& c : cases) {
    const auto found = find_trigger(samples, 1, 0, c.rising, 32768, 100, c.from, c.to);
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.from << " " << c.to;
    if (found) {
      EXPECT_NEAR(static_cast<double>(*found), static_cast<double>(*c.expected), 1);
    }
  }
}

TEST(ScopeTrigger, NoiseWithinTheHysteresisDoesNotTrigger) {
  // +-30 codes of noise around the level, on the second channel of a scan.
  std::vector<std::uint16_t> samples(2 * 1000, 0);
  for (std::size_t i = 0; i < 1000; ++i) {
    samples[2 * i + 1] = static_cast<std::uint16_t>(i % 2 == 0 ? 32798 : 32738);
  }
  EXPECT_FALSE(find_trigger(samples, 2, 1, true, 32768, 40, 0, 1000));
  EXPECT_TRUE(find_trigger(samples, 2, 1, true, 32768, 20, 0, 1000));
  EXPECT_FALSE(find_trigger(samples, 2, 0, true, 32768, 0, 0, 1000)); // the other channel is flat
}

// One channel's codes side by side take a search of their own (blocks of
// codes passed over at once); it must find what the search over interleaved
// scans finds, for every edge, level, hysteresis and range, also with
// thresholds beyond the codes' range and across blocks fed one by one.
TEST(ScopeTrigger, OneChannelAloneFindsWhatTheInterleavedSearchFinds) {
  std::vector<std::uint16_t> alone = sine(3000, 173, 3000, 40);
  alone[1234] = 65535; // a one-sample spike up and one down
  alone[2345] = 0;
  std::vector<std::uint16_t> interleaved(alone.size() * 2);
  for (std::size_t i = 0; i < alone.size(); ++i) {
    interleaved[2 * i] = static_cast<std::uint16_t>(65535 - i % 65536);
    interleaved[2 * i + 1] = alone[i];
  }
  for (const bool rising : {true, false}) {
    for (const double level : {-5.0, 30000.0, 32768.0, 32768.5, 34000.0, 70000.0}) {
      for (const double hysteresis : {0.0, 30.0, 500.0}) {
        for (const auto& [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 3000},
                                       {1, 64},
                                       {100, 2999},
                                       {1500, 9000},
                                       {40, 40}}) {
          SCOPED_TRACE(testing::Message()
                       << rising << " " << level << " " << hysteresis << " " << from << "-" << to);
          EXPECT_EQ(find_trigger(alone, 1, 0, rising, level, hysteresis, from, to),
                    find_trigger(interleaved, 2, 1, rising, level, hysteresis, from, to));
        }
        std::vector<std::uint64_t> one_by_one, at_once;
        TriggerScanner in_blocks, whole;
        for (std::size_t first = 0; first < alone.size(); first += 37) {
          const std::size_t n = std::min<std::size_t>(37, alone.size() - first);
          in_blocks.scan(std::span(alone).subspan(first, n), 1, 0, rising, level, hysteresis, first,
                         one_by_one);
        }
        whole.scan(interleaved, 2, 1, rising, level, hysteresis, 0, at_once);
        EXPECT_EQ(one_by_one, at_once) << rising << " " << level << " " << hysteresis;
      }
    }
  }
}

TEST(ScopeFrame, KeepsASingleSampleSpikeInEveryColumnWidth) {
  for (const std::size_t columns : {7u, 100u, 999u}) {
    // Two channels; a spike of one sample on the second.
    std::vector<std::uint16_t> samples(2 * 10000, 32768);
    samples[2 * 4321 + 1] = 60000;
    Frame frame;
    fill_frame(frame, samples, 2, columns, ViewSettings{}, Scale{}, 10000);
    ASSERT_EQ(frame.channels.size(), 2u);
    const auto& high = frame.channels[1].high;
    ASSERT_EQ(high.size(), columns);
    EXPECT_EQ(std::count(high.begin(), high.end(), 60000), 1) << columns;
    EXPECT_EQ(*std::max_element(frame.channels[0].high.begin(), frame.channels[0].high.end()),
              32768);
    EXPECT_NEAR(frame.channels[1].measured.max, Scale{}.volts(60000), 1e-12);
  }
}

TEST(ScopeFrame, MeasurementsOfAKnownSine) {
  const double amplitude_codes = 3276.8; // 1 V at 10 V full scale
  const auto samples = sine(10000, 100, amplitude_codes);
  ViewSettings view;
  view.level_volts = 0.2;
  const Measurements m = measure(samples, 1, 0, Scale{}, 10000, view, true);
  EXPECT_NEAR(m.max, 1.0, 1e-3);
  EXPECT_NEAR(m.min, -1.0, 1e-3);
  EXPECT_NEAR(m.mean, 0.0, 1e-3);
  EXPECT_NEAR(m.rms, 1.0 / std::sqrt(2.0), 1e-3);
  ASSERT_TRUE(m.frequency);
  EXPECT_NEAR(*m.frequency, 100.0, 0.01); // 10000 scans/s over 100 scans a period
  // A flat line has no frequency.
  const std::vector<std::uint16_t> flat(1000, 40000);
  EXPECT_FALSE(measure(flat, 1, 0, Scale{}, 1000, view, false).frequency);
}

TEST(ScopeFrame, SpectrumPeakIsTheSinesAmplitudeInDbv) {
  const std::size_t n = 4096;
  for (const Window window :
       {Window::Rectangular, Window::Hann, Window::Hamming, Window::BlackmanHarris}) {
    std::vector<double> volts(n);
    for (std::size_t i = 0; i < n; ++i) {
      volts[i] = 0.5 * std::sin(2 * std::numbers::pi * 64.0 * static_cast<double>(i) / n);
    }
    const auto db = spectrum_db(volts, window);
    ASSERT_EQ(db.size(), n / 2 + 1);
    const auto peak = std::max_element(db.begin(), db.end()) - db.begin();
    EXPECT_EQ(peak, 64);
    EXPECT_NEAR(db[64], 20 * std::log10(0.5), 0.05); // -6.02 dBV
    EXPECT_LT(db[400], -100);
  }
}

TEST(ScopeSettings, ThePageCanOnlySetValuesInRange) {
  ViewSettings s;
  const std::pair<const char*, const char*> given[] = {
      {"mode", "roll"},          {"seconds_per_division", "0.002"},
      {"columns", "5"},          {"pre_trigger", "1.5"},
      {"pre_trigger", "0.1"},    {"level", "nan"},
      {"level", "-0.25"},        {"trigger_mode", "single"},
      {"trigger_mode", "bogus"}, {"window", "hamming"},
      {"edge", "falling"},       {"fft", "1"},
      {"hysteresis", "-1"},      {"trigger_position", "40"},
      {"unknown", "1"}};
  for (const auto& [name, value] : given) {
    apply_setting(s, name, value);
  }
  EXPECT_EQ(s.mode, ViewMode::Roll);
  EXPECT_DOUBLE_EQ(s.seconds_per_division, 0.002);
  EXPECT_EQ(s.columns, 800);
  EXPECT_DOUBLE_EQ(s.pre_trigger, 0.1);
  EXPECT_DOUBLE_EQ(s.level_volts, -0.25);
  EXPECT_EQ(s.trigger_mode, TriggerMode::Single);
  EXPECT_EQ(s.window, Window::Hamming);
  EXPECT_FALSE(s.rising);
  EXPECT_TRUE(s.fft);
  EXPECT_DOUBLE_EQ(s.hysteresis_volts, 0.05);
  EXPECT_EQ(s.trigger_position, 0);
}

TEST(ScopeRing, ReadsWhatIsHeldAndRefusesWhatWasOverwritten) {
  SampleRing ring(16);
  std::vector<std::uint16_t> block(6);
  for (std::uint16_t i = 0; i < 4; ++i) {
    std::iota(block.begin(), block.end(), static_cast<std::uint16_t>(i * 6));
    ring.write(block);
  }
  EXPECT_EQ(ring.written(), 24u);
  EXPECT_EQ(ring.oldest(), 8u);
  std::vector<std::uint16_t> out(5);
  ASSERT_TRUE(ring.read(10, out));
  EXPECT_EQ(out, (std::vector<std::uint16_t>{10, 11, 12, 13, 14}));
  EXPECT_FALSE(ring.read(7, out));  // overwritten
  EXPECT_FALSE(ring.read(20, out)); // not written yet
  ring.clear();
  EXPECT_FALSE(ring.read(10, out));
}

TEST(ScopeRing, AReaderNeverSeesATornCopyWhileTheWriterRuns) {
  // The writer writes the sample index (mod 2^16) into each slot; a read that
  // succeeds must hold consecutive values.
  SampleRing ring(1024);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<std::uint16_t> block(100);
    for (std::uint32_t k = 0; !done; ++k) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint16_t>(k * block.size() + i);
      }
      ring.write(block);
    }
  });
  std::vector<std::uint16_t> out(600);
  std::uint64_t good = 0;
  for (std::uint64_t tries = 0; good < 2000 && tries < 100000000; ++tries) {
    const std::uint64_t end = ring.written();
    if (end < out.size()) {
      continue;
    }
    // Reading a little behind the newest sample; now and then so far
    // behind that the writer overwrites it meanwhile.
    const std::uint64_t behind = tries % 7 == 0 ? 420 : 0;
    if (end < out.size() + behind || !ring.read(end - out.size() - behind, out)) {
      continue;
    }
    ++good;
    for (std::size_t i = 1; i < out.size(); ++i) {
      ASSERT_EQ(static_cast<std::uint16_t>(out[i - 1] + 1), out[i]);
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(good, 2000u);
}

} // namespace
} // namespace oxatool::scope

namespace oxatool::scope {
namespace {

std::vector<std::uint16_t> decode_codes(const std::string& text) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    bits = bits << 6 | static_cast<std::uint32_t>(digits.find(c));
    if ((count += 6) >= 8) {
      count -= 8;
      bytes.push_back(static_cast<unsigned char>(bits >> count & 0xFFu));
    }
  }
  std::vector<std::uint16_t> codes;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    codes.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return codes;
}

TEST(ScopeFrame, ColumnsTravelAsBase64OfLittleEndianCodes) {
  // 1, 2 and 3 columns: each way the last group of bytes can end.
  for (const std::size_t columns : {1u, 2u, 3u, 64u}) {
    Frame frame;
    ChannelFrame channel;
    for (std::size_t i = 0; i < columns; ++i) {
      channel.low.push_back(static_cast<std::uint16_t>(i * 997 + 1));
      channel.high.push_back(static_cast<std::uint16_t>(65535 - i * 13));
    }
    frame.channels = {channel};
    const std::string json = frame_json(frame, 7, 1.5);
    EXPECT_EQ(json.find('\n'), std::string::npos); // one line: one data line of the event
    const auto field = [&](const std::string& name) {
      const std::size_t start = json.find("\"" + name + "\":\"") + name.size() + 4;
      return json.substr(start, json.find('"', start) - start);
    };
    EXPECT_EQ(field("low").size() % 4, 0u);
    EXPECT_EQ(decode_codes(field("low")), channel.low) << columns;
    EXPECT_EQ(decode_codes(field("high")), channel.high) << columns;
  }
}

} // namespace
} // namespace oxatool::scope
