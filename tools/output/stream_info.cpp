/*
 * Builds the texts that outputs show for a stream: the channels by name or as ranges, and the word
 * for how a run ended.
 */
#include "output/stream_info.h"

#include <map>

namespace oxatool {

std::vector<std::string> channel_names(const StreamInfo& info) {
  std::vector<std::string> names;
  std::map<int, unsigned> seen;
  for (int channel : info.channels) {
    std::string name = "ch" + std::to_string(channel);
    // The count is kept per channel, so channels 5, 6, 5 give ch5, ch6, ch5_2.
    if (const unsigned n = ++seen[channel]; n > 1) {
      name += '_' + std::to_string(n);
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::string channel_ranges(const StreamInfo& info) {
  std::string text;
  const std::vector<int>& ch = info.channels;
  for (std::size_t i = 0; i < ch.size();) {
    std::size_t j = i;
    // Only a step of exactly +1 extends a run: after 31, a 0 starts a new one, and so does a
    // repeated channel.
    while (j + 1 < ch.size() && ch[j + 1] == ch[j] + 1) {
      ++j;
    }
    text += (text.empty() ? "ch" : ", ch") + std::to_string(ch[i]);
    if (j > i) {
      text += "-ch" + std::to_string(ch[j]);
    }
    i = j + 1;
  }
  return text;
}

std::string RunSummary::ended_by() const {
  switch (end) {
  case RunEnd::Running:
    return "running";
  case RunEnd::Complete:
    return "complete";
  case RunEnd::StopRequest:
    return stop_reason.empty() ? std::string("stop request") : stop_reason;
  case RunEnd::Stalled:
    return "stall";
  case RunEnd::WriteError:
    return "write error";
  case RunEnd::ReaderClosed:
    return "closed pipe";
  case RunEnd::CardError:
    return "card error";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

} // namespace oxatool
