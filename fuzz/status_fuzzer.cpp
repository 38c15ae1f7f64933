// The monitor's action on the card's status bytes, without its thread: each
// input is a run of status bytes, acted on in order up to the first "J", on
// which the monitor ends. Checked against the table of status bytes: "H", "I"
// and "K" show their message (read back from the simulated platform, as the
// user reads it), "L" makes the next GetData report an overflow once, "J"
// ends the monitor, and every other byte does nothing.
#include "acquisition/acquisition.h"
#include "platform/sim/sim_control.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// The text of a box as the user reads it; each distinct text is converted once.
const std::string& AsShown(const std::string& gbk) {
  static std::map<std::string, std::string> converted;
  auto found = converted.find(gbk);
  if (found == converted.end()) {
    found = converted.emplace(gbk, oxasim::GbkToUtf8(gbk)).first;
  }
  return found->second;
}

[[noreturn]] void Fail(const char* what, std::size_t at) {
  std::fprintf(stderr, "%s (byte %zu)\n", what, at);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  oxasim::Reset();
  oxasim::SetCallLogging(false);
  oxasim::SetMessageBoxQuiet(true);
  oxasim::SetMessageBoxBlocking(false);
  TakePendingStatusL(); // module-wide: left over from the last input

  std::vector<std::string> expected;
  bool overflow = false;
  for (std::size_t at = 0; at < size; ++at) {
    const std::uint8_t status = data[at];
    const bool ends = ActOnStatusByte(status);
    if (ends != (status == 0x4A)) {
      Fail(ends ? "the monitor ends on a byte other than J" : "J does not end the monitor", at);
    }
    if (status == 0x48) {
      expected.push_back("单片机设置放大倍数不正确!");
    } else if (status == 0x49) {
      expected.push_back("单片机收到放大倍数不正确!");
    } else if (status == 0x4B) {
      expected.push_back("采集卡运行已经超时!");
    } else if (status == 0x4C) {
      overflow = true;
    }
    const std::vector<std::string> shown = oxasim::Messages();
    if (shown.size() != expected.size() ||
        (!shown.empty() && AsShown(shown.back()) != expected.back())) {
      Fail("the messages shown differ from the table's", at);
    }
    if (ends) {
      break;
    }
  }
  oxasim::Reset(); // nothing kept from one input to the next
  if (TakePendingStatusL() != overflow) {
    Fail(overflow ? "an L was not reported" : "an overflow was reported without an L", size);
  }
  if (TakePendingStatusL()) {
    Fail("an overflow was reported twice", size);
  }
  return 0;
}
