// Numbers with units as people type them on a command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace oxatool {

// A finite number with an optional SI prefix and an optional "Hz":
// "10240", "10k", "102.4k", "1.2M", "500Hz", "10kHz". Nothing else.
std::optional<double> parse_rate(std::string_view text);
// A finite number of seconds, with an optional unit: "ms", "s", "m" or
// "min", "h": "2.5", "500ms", "2s", "1m", "1h".
std::optional<double> parse_duration(std::string_view text);
// A whole number with an optional SI prefix: "3000", "10k", "1.5k", "2M",
// "1G"; a result that is not whole is refused.
std::optional<std::uint64_t> parse_count(std::string_view text);

} // namespace oxatool
