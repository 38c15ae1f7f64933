// OXAUSB_SIM_CARD: the simulated hardware at load (README).
#include "platform/sim/sim_internal.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

namespace oxasim {

namespace {

// Turns the text of an environment variable into an optional simulated card. Comma-separated
// key=value items are checked one after another and written into a result that starts from the
// defaults. The first bad item ends the parse with nullopt and a message, so a caller never
// receives a half-applied configuration. The small value parsers report failure only as nullopt;
// the item loop adds the key and value to the message. The variable is read once per process, and
// the outcome, a card or nothing, is kept for later callers.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
  // Twenty digits are enough for the largest 64-bit value; longer text is refused even when it is
  // only leading zeros.
  if (text.empty() || text.size() > 20) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so the value can neither wrap nor pass max. With max 255
    // and value 25, digit 5 passes because (255 - 5) / 10 is 25, while digit 6 gives 24 and is
    // refused. The subtraction is unsigned, so max must be at least 9.
    if (value > (max - digit) / 10u) {
      return std::nullopt;
    }
    value = value * 10u + digit;
  }
  return value;
}

// "H".."L", or any byte as 0xNN.
std::optional<std::uint8_t> ParseStatusByte(std::string_view text) {
  if (text.size() == 1 && text[0] >= 'H' && text[0] <= 'L') {
    return static_cast<std::uint8_t>(text[0]);
  }
  // Exactly two hex digits after a lower-case x: 0x4A becomes 4, then 4 << 4 | 10 = 74, the same
  // byte as "J".
  if (text.size() == 4 && text[0] == '0' && text[1] == 'x') {
    std::uint8_t value = 0;
    for (const char c : text.substr(2)) {
      const bool digit = c >= '0' && c <= '9';
      const bool upper = c >= 'A' && c <= 'F';
      const bool lower = c >= 'a' && c <= 'f';
      if (!digit && !upper && !lower) {
        return std::nullopt;
      }
      const int nibble = digit ? c - '0' : (upper ? c - 'A' : c - 'a') + 10;
      value = static_cast<std::uint8_t>(value << 4 | nibble);
    }
    return value;
  }
  return std::nullopt;
}

// Returns nullopt itself, so a caller can set the message and leave in one statement. With a null
// error the message is dropped.
std::optional<EnvCard> Fail(std::string* error, std::string message) {
  if (error != nullptr) {
    *error = std::move(message);
  }
  return std::nullopt;
}

} // namespace

std::optional<EnvCard> ParseCardEnv(std::string_view text, std::string* error) {
  EnvCard result;
  // Empty text is a valid card with the defaults. An empty item is not, so a trailing comma fails
  // in the loop below.
  if (text.empty()) {
    return result;
  }
  std::set<std::string, std::less<>> seen;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t eq = item.find('=');
    // The first '=' splits the item, so a value may contain further ones but no comma. An empty
    // value passes here and is judged by its key.
    if (eq == std::string_view::npos || eq == 0) {
      return Fail(error, "item '" + std::string(item) + "' is not key=value");
    }
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (!seen.insert(std::string(key)).second) {
      return Fail(error, "key '" + std::string(key) + "' given twice");
    }
    auto bad = [&] {
      return Fail(error, "bad value '" + std::string(value) + "' for " + std::string(key));
    };
    CardConfig& card = result.config;
    if (key == "card") {
      if (value == "absent") {
        result.attach = false;
      } else if (value == "present") {
        result.attach = true;
      } else {
        return bad();
      }
    } else if (key == "identity") {
      const std::optional<std::uint64_t> n = ParseNumber(value, 255);
      if (!n) {
        return bad();
      }
      card.identity = static_cast<std::uint8_t>(*n);
    } else if (key == "model") {
      const std::optional<std::uint64_t> n = ParseNumber(value, 99);
      if (!n) {
        return bad();
      }
      card.model = static_cast<int>(*n);
    } else if (key == "calibration") {
      if (value.empty() || value.size() > 16) {
        return bad();
      }
      card.calibration = std::string(value);
    } else if (key == "pacing") {
      if (value == "realtime") {
        card.paced = true;
      } else if (value == "none") {
        card.paced = false;
      } else {
        return bad();
      }
    } else if (key == "waveform") {
      if (value == "sine") {
        card.waveform = Waveform::Sine;
      } else if (value == "counter") {
        card.waveform = Waveform::Counter;
      } else {
        return bad();
      }
    } else if (key == "fifo" || key == "timeout_ms") {
      // The limit makes the later cast to 32 bits lossless. Zero is accepted for both keys: the
      // firmware then runs without overflow or without a time-out.
      const std::optional<std::uint64_t> n =
          ParseNumber(value, std::numeric_limits<std::uint32_t>::max());
      if (!n) {
        return bad();
      }
      (key == "fifo" ? card.fifoSamples : card.runTimeoutMs) = static_cast<std::uint32_t>(*n);
    } else if (key == "stop") {
      if (value == "confirm") {
        card.confirmsStop = true;
      } else if (value == "silent") {
        card.confirmsStop = false;
      } else {
        return bad();
      }
    } else if (key == "fail") {
      if (value == "identity") {
        card.identityReadable = false;
      } else if (value == "channel") {
        card.channelOpenable = false;
      } else {
        return bad();
      }
    } else if (key == "status") {
      // Without '@' the whole value is the status and it is due as the run starts. "J@3" is sent
      // once three more blocks have been served.
      const std::size_t at = value.find('@');
      const std::optional<std::uint8_t> status = ParseStatusByte(value.substr(0, at));
      // Starts at zero, not empty, so a missing suffix passes the check below while a malformed
      // one, such as "J@", fails it.
      std::optional<std::uint64_t> after = std::uint64_t{0};
      if (at != std::string_view::npos) {
        after = ParseNumber(value.substr(at + 1), std::numeric_limits<std::uint32_t>::max());
      }
      if (!status || !after) {
        return bad();
      }
      card.runStatus = *status;
      card.runStatusAfterBlocks = static_cast<std::uint32_t>(*after);
    } else if (key == "remove_after") {
      const std::optional<std::uint64_t> n =
          ParseNumber(value, std::numeric_limits<std::uint32_t>::max());
      // The count is compared with the blocks served by the card in total, which a new run does
      // not reset.
      if (!n || *n == 0) {
        return bad();
      }
      card.removeAfterBlocks = *n;
    } else if (key == "replay") {
      if (value.empty()) {
        return bad();
      }
      result.replay = std::string(value);
    } else if (key == "replay_timing") {
      if (value == "recorded") {
        result.replayRecordedTiming = true;
      } else if (value == "fast") {
        result.replayRecordedTiming = false;
      } else {
        return bad();
      }
    } else if (key == "messages") {
      if (value == "box") {
        result.printMessages = false;
      } else if (value == "print") {
        result.printMessages = true;
      } else {
        return bad();
      }
    } else {
      return Fail(error, "unknown key '" + std::string(key) + "'");
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return result;
}

} // namespace oxasim

namespace oxasim::detail {

// An unset variable and a rejected text both give an empty optional, but a variable set to empty
// text gives a default card. The static initialiser runs once even with several threads calling,
// so the warning is printed at most once and later changes to the variable have no effect.
const std::optional<EnvCard>& EnvironmentCard() {
  static const std::optional<EnvCard> card = [] {
    const char* text = std::getenv("OXAUSB_SIM_CARD");
    if (text == nullptr) {
      return std::optional<EnvCard>();
    }
    std::string error;
    std::optional<EnvCard> parsed = ParseCardEnv(text, &error);
    if (!parsed) {
      const std::string line =
          "oxausb sim: OXAUSB_SIM_CARD ignored (" + error + "); using the default card\n";
      std::fputs(line.c_str(), stderr);
    }
    return parsed;
  }();
  return card;
}

} // namespace oxasim::detail
