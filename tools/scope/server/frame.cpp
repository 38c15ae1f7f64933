#include "scope/server/frame.h"

#include "text/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <numbers>

namespace oxatool::scope {

namespace {

std::optional<double> finite_number(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Whether a sample arms (is beyond the hysteresis band on the far side) or
// fires (has reached the level) the edge asked for; in whole codes, so that
// the search compares integers.
struct Edge {
  Edge(bool rising_edge, double level, double hysteresis) : rising(rising_edge) {
    const double arm = rising ? level - hysteresis : level + hysteresis;
    // code < arm, code >= level (rising); code > arm, code <= level (falling).
    arm_code = static_cast<long>(rising ? std::ceil(arm) : std::floor(arm));
    fire_code = static_cast<long>(rising ? std::ceil(level) : std::floor(level));
  }
  bool rising;
  long arm_code, fire_code;
  bool arms(long code) const { return rising ? code < arm_code : code > arm_code; }
  bool fires(long code) const { return rising ? code >= fire_code : code <= fire_code; }
};

// The first index in [i, end) whose code meets `meets`, or `end`. Blocks in
// which none does are passed over without a branch per code (crossings are
// rare in a frame, and these loops vectorise).
template <typename Test>
std::size_t first_meeting(const std::uint16_t* code, std::size_t i, std::size_t end, Test meets) {
  constexpr std::size_t kBlock = 32;
  while (i < end) {
    const std::size_t stop = std::min(end, i + kBlock);
    bool any = false;
    for (std::size_t k = i; k < stop; ++k) {
      any |= meets(code[k]);
    }
    if (any) {
      while (!meets(code[i])) {
        ++i;
      }
      return i;
    }
    i = stop;
  }
  return end;
}

// each_crossing over one channel's codes side by side.
template <typename Found, typename Arms, typename Fires>
void each_crossing_side_by_side(const std::uint16_t* code, std::size_t scan, std::size_t end,
                                bool& armed, Found& found, Arms arms, Fires fires) {
  while (scan < end) {
    scan = armed ? first_meeting(code, scan, end, fires) : first_meeting(code, scan, end, arms);
    if (scan == end) {
      return;
    }
    if (armed) {
      found(static_cast<std::uint64_t>(scan));
    }
    armed = !armed;
    ++scan;
  }
}

// Every crossing of the edge in scans [from, to), in order; `armed` is
// carried in and out.
template <typename Found>
void each_crossing(std::span<const std::uint16_t> samples, std::size_t scan_size, int position,
                   const Edge& edge, std::uint64_t from, std::uint64_t to, bool& armed,
                   Found found) {
  const std::size_t end =
      static_cast<std::size_t>(std::min<std::uint64_t>(to, samples.size() / scan_size));
  if (scan_size == 1) {
    // Codes are 0 to 65535: the thresholds clamped to one more on either
    // side compare the same.
    const auto arm = static_cast<std::int32_t>(std::clamp<long>(edge.arm_code, -1, 65536));
    const auto fire = static_cast<std::int32_t>(std::clamp<long>(edge.fire_code, -1, 65536));
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(from, end));
    if (edge.rising) {
      each_crossing_side_by_side(
          samples.data() + position, first, end, armed, found,
          [arm](std::int32_t c) { return c < arm; }, [fire](std::int32_t c) { return c >= fire; });
    } else {
      each_crossing_side_by_side(
          samples.data() + position, first, end, armed, found,
          [arm](std::int32_t c) { return c > arm; }, [fire](std::int32_t c) { return c <= fire; });
    }
    return;
  }
  for (auto scan = static_cast<std::size_t>(std::min<std::uint64_t>(from, end)); scan < end;
       ++scan) {
    const long code = samples[scan * scan_size + static_cast<std::size_t>(position)];
    if (armed && edge.fires(code)) {
      found(scan);
      armed = false;
    } else if (!armed && edge.arms(code)) {
      armed = true;
    }
  }
}

double window_weight(Window window, std::size_t i, std::size_t n) {
  const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
  switch (window) {
  case Window::Hann:
    return 0.5 - 0.5 * std::cos(x);
  case Window::Hamming:
    return 0.54 - 0.46 * std::cos(x);
  case Window::BlackmanHarris:
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
  case Window::Rectangular:
    break;
  }
  return 1.0;
}

void fft_in_place(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(a[i], a[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// The codes as base64 of their little-endian bytes: a third of the text of
// decimal numbers, and cheap on both sides.
void add_codes(std::string& out, const std::vector<std::uint16_t>& codes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(codes.size() * 2 + 2, 0); // two to spare for the last group
  for (std::size_t i = 0; i < codes.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(codes[i] & 0xFFu);
    bytes[2 * i + 1] = static_cast<unsigned char>(codes[i] >> 8);
  }
  const std::size_t size = codes.size() * 2;
  out += '"';
  const std::size_t at = out.size();
  out.resize(at + (size + 2) / 3 * 4);
  char* o = out.data() + at;
  for (std::size_t i = 0; i < size; i += 3, o += 4) {
    const std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16 |
                            static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    o[0] = kDigits[v >> 18 & 63];
    o[1] = kDigits[v >> 12 & 63];
    o[2] = kDigits[v >> 6 & 63];
    o[3] = kDigits[v & 63];
  }
  // The padding of a last group of one or two bytes.
  for (std::size_t pad = (3 - size % 3) % 3; pad > 0; --pad) {
    *(o - static_cast<std::ptrdiff_t>(pad)) = '=';
  }
  out += '"';
}

} // namespace

void apply_setting(ViewSettings& s, const std::string& name, const std::string& value) {
  const auto number = finite_number(value);
  if (name == "mode") {
    s.mode = value == "roll" ? ViewMode::Roll : value == "sweep" ? ViewMode::Sweep : s.mode;
  } else if (name == "trigger_mode") {
    s.trigger_mode = value == "auto"     ? TriggerMode::Auto
                     : value == "normal" ? TriggerMode::Normal
                     : value == "single" ? TriggerMode::Single
                                         : s.trigger_mode;
  } else if (name == "window") {
    s.window = value == "rectangular"       ? Window::Rectangular
               : value == "hann"            ? Window::Hann
               : value == "hamming"         ? Window::Hamming
               : value == "blackman-harris" ? Window::BlackmanHarris
                                            : s.window;
  } else if (name == "edge") {
    s.rising = value == "rising" ? true : value == "falling" ? false : s.rising;
  } else if (name == "fft" || name == "paused") {
    (name == "fft" ? s.fft : s.paused) = value == "1" || value == "true";
  } else if (!number) {
    return;
  } else if (name == "seconds_per_division" && *number > 0 && *number <= 3600) {
    s.seconds_per_division = *number;
  } else if (name == "columns" && *number >= 16 && *number <= 8192) {
    s.columns = static_cast<int>(*number);
  } else if (name == "trigger_position" && *number >= 0 && *number < 32) {
    s.trigger_position = static_cast<int>(*number);
  } else if (name == "level") {
    s.level_volts = *number;
  } else if (name == "hysteresis" && *number >= 0) {
    s.hysteresis_volts = *number;
  } else if (name == "pre_trigger" && *number >= 0 && *number <= 1) {
    s.pre_trigger = *number;
  }
}

std::uint64_t frame_scans(const ViewSettings& view, double scan_rate) {
  const double scans = std::round(view.seconds_per_division * 10.0 * scan_rate);
  return static_cast<std::uint64_t>(std::clamp(scans, 2.0, 1e9));
}

std::optional<std::uint64_t> find_trigger(std::span<const std::uint16_t> samples,
                                          std::size_t scan_size, int position, bool rising,
                                          double level_code, double hysteresis_codes,
                                          std::uint64_t from, std::uint64_t to) {
  std::optional<std::uint64_t> last;
  // Arming may begin before `from`: start one stretch of the range earlier.
  const std::uint64_t warm = from - std::min(from, to - std::min(to, from));
  bool armed = false;
  each_crossing(samples, scan_size, position, Edge{rising, level_code, hysteresis_codes}, warm, to,
                armed, [&](std::uint64_t scan) {
                  if (scan >= from) {
                    last = scan;
                  }
                });
  return last;
}

void TriggerScanner::scan(std::span<const std::uint16_t> samples, std::size_t scan_size,
                          int position, bool rising, double level_code, double hysteresis_codes,
                          std::uint64_t first_scan, std::vector<std::uint64_t>& found) {
  each_crossing(samples, scan_size, position, Edge{rising, level_code, hysteresis_codes}, 0,
                samples.size() / scan_size, armed_,
                [&](std::uint64_t scan) { found.push_back(first_scan + scan); });
}

Measurements measure(std::span<const std::uint16_t> samples, std::size_t scan_size, int position,
                     const Scale& scale, double scan_rate, const ViewSettings& view,
                     bool is_trigger_channel) {
  Measurements m;
  const std::size_t scans = samples.size() / scan_size;
  if (scans == 0) {
    return m;
  }
  std::uint16_t low = 0xFFFF, high = 0;
  // Exact integer sums of the codes from zero (at most 2^32 scans). A
  // code's distance from zero fits 17 bits and its square 32, so that the
  // products are 32-bit ones (which vectorise) summed into 64 bits.
  std::int64_t sum = 0;
  std::uint64_t squares = 0;
  const std::uint16_t* code = samples.data() + position;
  const std::int32_t zero = scale.zero_code;
  // The same loop twice: with the stride known to be 1 it vectorises, which
  // a loop over a stride given at run time (or a lambda over both) does not
  // as well here (frames 10 to 20% slower).
  if (scan_size == 1) {
    for (std::size_t scan = 0; scan < scans; ++scan) {
      low = std::min(low, code[scan]);
      high = std::max(high, code[scan]);
      const std::int32_t from_zero = static_cast<std::int32_t>(code[scan]) - zero;
      sum += from_zero;
      squares += static_cast<std::uint32_t>(from_zero * from_zero);
    }
  } else {
    for (std::size_t scan = 0; scan < scans; ++scan, code += scan_size) {
      low = std::min(low, *code);
      high = std::max(high, *code);
      const std::int32_t from_zero = static_cast<std::int32_t>(*code) - zero;
      sum += from_zero;
      squares += static_cast<std::uint32_t>(from_zero * from_zero);
    }
  }
  const double n = static_cast<double>(scans);
  m.min = scale.volts(low);
  m.max = scale.volts(high);
  m.mean = static_cast<double>(sum) / n * scale.volts_per_code;
  m.rms = std::sqrt(static_cast<double>(squares) / n) * scale.volts_per_code;
  // The trigger channel's edges at the trigger's level; other channels at the
  // middle of their range, with a tenth of it as hysteresis.
  const double level = is_trigger_channel ? scale.code(view.level_volts) : (low + high) / 2.0;
  const double hysteresis =
      is_trigger_channel ? view.hysteresis_volts / scale.volts_per_code : (high - low) / 10.0;
  std::optional<std::uint64_t> first, last;
  std::uint64_t count = 0;
  bool armed = false;
  each_crossing(samples, scan_size, position, Edge{view.rising, level, hysteresis}, 0, scans, armed,
                [&](std::uint64_t scan) {
                  first = first ? first : scan;
                  last = scan;
                  ++count;
                });
  if (count >= 2 && *last > *first) {
    m.frequency = static_cast<double>(count - 1) * scan_rate / static_cast<double>(*last - *first);
  }
  return m;
}

std::vector<float> spectrum_db(std::vector<double> volts, Window window) {
  const std::size_t n = volts.size();
  std::vector<std::complex<double>> a(n);
  double weights = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = window_weight(window, i, n);
    weights += w;
    a[i] = volts[i] * w;
  }
  fft_in_place(a);
  std::vector<float> db(n / 2 + 1);
  for (std::size_t k = 0; k < db.size(); ++k) {
    // The amplitude of a sine in its bin: twice the magnitude (one side),
    // over the window's sum; the mean (bin 0) once.
    const double amplitude = (k == 0 ? 1.0 : 2.0) * std::abs(a[k]) / weights;
    db[k] = static_cast<float>(20.0 * std::log10(std::max(amplitude, 1e-12)));
  }
  return db;
}

void fill_frame(Frame& frame, std::span<const std::uint16_t> samples, std::size_t scan_size,
                std::size_t columns, const ViewSettings& view, const Scale& scale,
                double scan_rate) {
  const std::size_t scans = samples.size() / scan_size;
  // Column c takes scans [c * scans / columns, (c + 1) * scans / columns).
  columns = std::min(columns, scans);
  frame.scans_per_column =
      columns == 0 ? 1.0 : static_cast<double>(scans) / static_cast<double>(columns);
  frame.channels.assign(scan_size, {});
  // One channel at a time, its samples side by side: the loops below then
  // run over contiguous memory.
  std::vector<std::uint16_t> own(scans);
  for (std::size_t c = 0; c < scan_size; ++c) {
    for (std::size_t i = 0; i < scans; ++i) {
      own[i] = samples[i * scan_size + c];
    }
    ChannelFrame& channel = frame.channels[c];
    channel.low.resize(columns);
    channel.high.resize(columns);
    for (std::size_t column = 0; column < columns; ++column) {
      const auto first = own.begin() + static_cast<std::ptrdiff_t>(column * scans / columns);
      const auto last = own.begin() + static_cast<std::ptrdiff_t>((column + 1) * scans / columns);
      const auto [low, high] = std::minmax_element(first, last);
      channel.low[column] = *low;
      channel.high[column] = *high;
    }
    channel.measured =
        measure(own, 1, 0, scale, scan_rate, view, static_cast<int>(c) == view.trigger_position);
    if (!view.fft || scans < 16) {
      continue;
    }
    std::size_t n = 1;
    while (n * 2 <= std::min<std::size_t>(scans, 65536)) {
      n *= 2;
    }
    std::vector<double> volts(n);
    const std::size_t skip = scans - n; // the frame's last n scans
    for (std::size_t i = 0; i < n; ++i) {
      volts[i] = scale.volts(own[skip + i]);
    }
    const std::vector<float> bins = spectrum_db(std::move(volts), view.window);
    const std::size_t shown =
        std::min<std::size_t>(bins.size(), static_cast<std::size_t>(std::max(16, view.columns)));
    channel.spectrum_db.assign(shown, -240.0f);
    for (std::size_t k = 0; k < bins.size(); ++k) {
      float& top = channel.spectrum_db[k * shown / bins.size()];
      top = std::max(top, bins[k]);
    }
    frame.spectrum_top_hz =
        scan_rate / 2.0 * static_cast<double>(bins.size()) / static_cast<double>(bins.size() - 1);
  }
}

std::string frame_json(const Frame& frame, std::uint64_t session, double acquired_ms) {
  std::string out;
  out.reserve(64 + frame.channels.size() * 12 *
                       (frame.channels.empty() ? 0 : frame.channels[0].low.size()));
  out += "{\"session\":" + std::to_string(session);
  out += ",\"first_scan\":" + std::to_string(frame.first_scan);
  out += ",\"scans\":" + std::to_string(frame.scans);
  out += ",\"scans_per_column\":" + number_text(frame.scans_per_column);
  out += ",\"triggered\":";
  out += frame.triggered ? "true" : "false";
  out += ",\"trigger_scan\":" + std::to_string(frame.trigger_scan);
  out += ",\"acquired_ms\":" + number_text(acquired_ms);
  out += ",\"spectrum_top_hz\":" + number_text(frame.spectrum_top_hz);
  out += ",\"channels\":[";
  for (std::size_t c = 0; c < frame.channels.size(); ++c) {
    const ChannelFrame& ch = frame.channels[c];
    const Measurements& m = ch.measured;
    out += c == 0 ? "{" : ",{";
    out += "\"low\":";
    add_codes(out, ch.low);
    out += ",\"high\":";
    add_codes(out, ch.high);
    out += ",\"min\":" + number_text(m.min) + ",\"max\":" + number_text(m.max);
    out += ",\"mean\":" + number_text(m.mean) + ",\"rms\":" + number_text(m.rms);
    out += ",\"peak_to_peak\":" + number_text(m.peak_to_peak());
    out += ",\"frequency\":" + (m.frequency ? number_text(*m.frequency) : std::string("null"));
    out += ",\"spectrum_db\":[";
    for (std::size_t k = 0; k < ch.spectrum_db.size(); ++k) {
      char buffer[24];
      const auto [end, ec] =
          std::to_chars(buffer, buffer + sizeof buffer, std::round(ch.spectrum_db[k] * 10) / 10);
      out += k == 0 ? "" : ",";
      out.append(buffer, end);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

} // namespace oxatool::scope
