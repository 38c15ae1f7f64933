/*
 * Gets the card's calibration value, sent as decimal text. The result is set to 1.0 first and
 * overwritten only once the identity fits and both command and reply succeed, so each early return
 * leaves that default.
 */
#include "card/card.h"

#include "transport/transfer.h"

#include <cstring>

namespace {
constexpr std::uint32_t CalibrationReplyLength = 16;
constexpr double DefaultCalibrationValue = 1.0;
} // namespace

void ReadCalibrationValue(double* value) {
  *value = DefaultCalibrationValue;
  CardIdentity identity = 0;
  ReadCardIdentity(&identity);
  if (identity != IdentityWithCalibration && identity != IdentityWithBoth) {
    return;
  }
  const std::uint8_t frame[CommandFrameLength] = {CalibrationCommand, FrameFiller};
  if (SendCommand(frame, CommandFrameLength) != ResultOk) {
    return;
  }
  // Twice the reply's length, zeroed: the text always ends within the buffer.
  char text[2 * CalibrationReplyLength] = {};
  if (ReadReply(reinterpret_cast<std::uint8_t*>(text), CalibrationReplyLength) != ResultOk) {
    return;
  }
  *value = ParseDecimal(text);
}
