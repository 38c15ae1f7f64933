#include "scope/server/frame.h"

#include "text/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstring>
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

// The codes at which a sample arms (is beyond the hysteresis band on the far
// side) and fires (has reached the level) the edge asked for; whole codes,
// so that the search compares integers.
struct Edge {
  Edge(bool rising_edge, double level, double hysteresis) : rising(rising_edge) {
    const double arm = rising ? level - hysteresis : level + hysteresis;
    // code < arm, code >= level (rising); code > arm, code <= level (falling).
    arm_code = static_cast<long>(rising ? std::ceil(arm) : std::floor(arm));
    fire_code = static_cast<long>(rising ? std::ceil(level) : std::floor(level));
  }
  bool rising;
  long arm_code, fire_code;
};

// The first index in [i, end) whose code (every `stride`th from `code`)
// meets `meets`, or `end`. Blocks in which none does are passed over without
// a branch per code (crossings are rare in a frame; with a stride of 1 these
// loops vectorise).
template <typename Stride, typename Test>
std::size_t first_meeting(const std::uint16_t* code, Stride stride, std::size_t i, std::size_t end,
                          Test meets) {
  constexpr std::size_t kBlock = 32;
  while (i < end) {
    const std::size_t stop = std::min(end, i + kBlock);
    bool any = false;
    for (std::size_t k = i; k < stop; ++k) {
      any |= meets(code[k * stride]);
    }
    if (any) {
      while (!meets(code[i * stride])) {
        ++i;
      }
      return i;
    }
    i = stop;
  }
  return end;
}

// each_crossing over one channel's codes, every `stride`th from `code`.
template <typename Stride, typename Found, typename Arms, typename Fires>
void each_crossing_of_channel(const std::uint16_t* code, Stride stride, std::size_t scan,
                              std::size_t end, bool& armed, Found& found, Arms arms, Fires fires) {
  while (scan < end) {
    scan = armed ? first_meeting(code, stride, scan, end, fires)
                 : first_meeting(code, stride, scan, end, arms);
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
  // Codes are 0 to 65535: the thresholds clamped to one more on either side
  // compare the same.
  const auto arm = static_cast<std::int32_t>(std::clamp<long>(edge.arm_code, -1, 65536));
  const auto fire = static_cast<std::int32_t>(std::clamp<long>(edge.fire_code, -1, 65536));
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(from, end));
  const std::uint16_t* code = samples.data() + position;
  auto run = [&](auto stride) {
    if (edge.rising) {
      each_crossing_of_channel(
          code, stride, first, end, armed, found, [arm](std::int32_t c) { return c < arm; },
          [fire](std::int32_t c) { return c >= fire; });
    } else {
      each_crossing_of_channel(
          code, stride, first, end, armed, found, [arm](std::int32_t c) { return c > arm; },
          [fire](std::int32_t c) { return c <= fire; });
    }
  };
  if (scan_size == 1) {
    run(std::integral_constant<std::size_t, 1>{});
  } else {
    run(scan_size);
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

// What the measurements need of a channel's codes beyond their crossings.
struct CodeSums {
  std::uint16_t low = 0xFFFF, high = 0;
  std::uint64_t count = 0;
  // Exact integer sums of the codes from zero: a code's distance from zero
  // fits 17 bits and its square 32.
  std::int64_t sum = 0;
  std::uint64_t squares = 0;
};

// The smallest and largest code of each of `columns` columns of one channel
// (every `stride`th code from `code`, `scans` of them), and the sums over
// all: one pass over the frame's samples as they lie, with no copy of the
// channel first. Column c takes scans [c * scans / columns,
// (c + 1) * scans / columns); the bounds step by scans / columns with the
// remainder carried, which spares a division per column (columns are a few
// scans wide at the usual zoom).
CodeSums column_pass(const std::uint16_t* code, std::size_t stride, std::size_t scans,
                     std::size_t columns, std::uint16_t* lows, std::uint16_t* highs,
                     std::int32_t zero) {
  CodeSums all;
  all.count = scans;
  const std::size_t step = scans / columns, extra = scans % columns;
  std::size_t first = 0, carried = 0;
  for (std::size_t column = 0; column < columns; ++column) {
    std::size_t last = first + step;
    carried += extra;
    if (carried >= columns) {
      carried -= columns;
      ++last;
    }
    std::uint16_t low = 0xFFFF, high = 0;
    std::int64_t sum = 0;
    std::uint64_t squares = 0;
    const std::uint16_t* c = code + first * stride;
    for (std::size_t i = first; i < last; ++i, c += stride) {
      low = std::min(low, *c);
      high = std::max(high, *c);
      const std::int32_t from_zero = static_cast<std::int32_t>(*c) - zero;
      sum += from_zero;
      squares += static_cast<std::uint32_t>(from_zero * from_zero);
    }
    lows[column] = low;
    highs[column] = high;
    all.low = std::min(all.low, low);
    all.high = std::max(all.high, high);
    all.sum += sum;
    all.squares += squares;
    first = last;
  }
  return all;
}

// The measurements of the channel at `position` from its sums and its
// crossings: the trigger channel's edges at the trigger's level; other
// channels' at the middle of their range, with a tenth of it as hysteresis.
Measurements measurements(std::span<const std::uint16_t> samples, std::size_t scan_size,
                          int position, const CodeSums& sums, const Scale& scale, double scan_rate,
                          const ViewSettings& view, bool is_trigger_channel) {
  Measurements m;
  if (sums.count == 0) {
    return m;
  }
  const double n = static_cast<double>(sums.count);
  m.min = scale.volts(sums.low);
  m.max = scale.volts(sums.high);
  m.mean = static_cast<double>(sums.sum) / n * scale.volts_per_code;
  m.rms = std::sqrt(static_cast<double>(sums.squares) / n) * scale.volts_per_code;
  const double level =
      is_trigger_channel ? scale.code(view.level_volts) : (sums.low + sums.high) / 2.0;
  const double hysteresis = is_trigger_channel ? view.hysteresis_volts / scale.volts_per_code
                                               : (sums.high - sums.low) / 10.0;
  std::optional<std::uint64_t> first, last;
  std::uint64_t count = 0;
  bool armed = false;
  each_crossing(samples, scan_size, position, Edge{view.rising, level, hysteresis}, 0, sums.count,
                armed, [&](std::uint64_t scan) {
                  first = first ? first : scan;
                  last = scan;
                  ++count;
                });
  if (count >= 2 && *last > *first) {
    m.frequency = static_cast<double>(count - 1) * scan_rate / static_cast<double>(*last - *first);
  }
  return m;
}

// The codes as base64 of their little-endian bytes: a third of the text of
// decimal numbers, and cheap on both sides.
void add_codes(std::string& out, const std::vector<std::uint16_t>& codes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t size = codes.size() * 2;
  auto byte = [&](std::size_t i) -> std::uint32_t {
    return i < size ? (std::uint32_t{codes[i / 2]} >> (i % 2 * 8)) & 0xFFu : 0u;
  };
  out += '"';
  const std::size_t at = out.size();
  out.resize(at + (size + 2) / 3 * 4);
  char* o = out.data() + at;
  // Twelve bits at a time: two digits from one look-up.
  static const auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v) {
      pairs[v] = {kDigits[v >> 6], kDigits[v & 63]};
    }
    return pairs;
  }();
  auto put = [](char* to, std::uint32_t group) {
    std::memcpy(to, kPairs[group >> 12].data(), 2);
    std::memcpy(to + 2, kPairs[group & 0xFFF].data(), 2);
  };
  // Three codes are six bytes, two whole groups.
  const std::uint16_t* code = codes.data();
  std::size_t i = 0;
  for (; i + 6 <= size; i += 6, code += 3, o += 8) {
    put(o, static_cast<std::uint32_t>(code[0] & 0xFFu) << 16 |
               static_cast<std::uint32_t>(code[0] >> 8) << 8 | (code[1] & 0xFFu));
    put(o + 4, static_cast<std::uint32_t>(code[1] >> 8) << 16 |
                   static_cast<std::uint32_t>(code[2] & 0xFFu) << 8 | (code[2] >> 8));
  }
  for (; i < size; i += 3, o += 4) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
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
  const std::size_t scans = samples.size() / scan_size;
  if (scans == 0) {
    return {};
  }
  std::uint16_t low = 0, high = 0;
  const CodeSums sums =
      column_pass(samples.data() + position, scan_size, scans, 1, &low, &high, scale.zero_code);
  return measurements(samples, scan_size, position, sums, scale, scan_rate, view,
                      is_trigger_channel);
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
  for (std::size_t c = 0; c < scan_size; ++c) {
    ChannelFrame& channel = frame.channels[c];
    channel.low.resize(columns);
    channel.high.resize(columns);
    const int position = static_cast<int>(c);
    const CodeSums sums =
        columns == 0 ? CodeSums{}
                     : column_pass(samples.data() + c, scan_size, scans, columns,
                                   channel.low.data(), channel.high.data(), scale.zero_code);
    channel.measured = measurements(samples, scan_size, position, sums, scale, scan_rate, view,
                                    position == view.trigger_position);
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
      volts[i] = scale.volts(samples[(skip + i) * scan_size + c]);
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
