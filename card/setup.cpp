/*
 * Checks the set-up arguments, packs them into one 11-byte frame, sends it and waits for the
 * card's two-byte acknowledgement. Channel and gain are checked before the frame is built, so a
 * refused argument never reaches the card. A failed send is returned at once, without trying to
 * read a reply.
 */
#include "card/card.h"

#include "transport/transfer.h"

#include <array>

namespace {

// Gain codes by position in a gain list: 4 x d + s for a factor of
// {1, 2, 5, 10}[s] x {1, 10, 100}[d]; codes 4 and 8 are never sent.
constexpr std::array<std::uint8_t, 10> GainCodeTable = {0, 1, 2, 3, 5, 6, 7, 9, 10, 11};
constexpr std::array<std::uint32_t, 5> FiveGainList = {1, 2, 4, 8, 16};
constexpr std::array<std::uint32_t, 10> TenGainList = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

template <std::size_t N>
int PositionIn(const std::array<std::uint32_t, N>& list, std::uint32_t gain) {
  for (std::size_t i = 0; i < N; ++i) {
    if (list[i] == gain) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::uint8_t HighByte(std::uint32_t value) {
  return static_cast<std::uint8_t>((value >> 8) & 0xFFu);
}
std::uint8_t LowByte(std::uint32_t value) {
  return static_cast<std::uint8_t>(value & 0xFFu);
}

} // namespace

// The position in whichever list holds the factor selects the code, so factors at the same
// position share one: 4 and 5 both give 2, 16 and 20 both give 5. The factors 1 and 2 stand at the
// same positions in both lists, so the order of the searches does not affect them.
int GainCode(std::uint32_t gain) {
  int position = PositionIn(TenGainList, gain);
  if (position < 0) {
    position = PositionIn(FiveGainList, gain);
  }
  return position < 0 ? -1 : GainCodeTable[static_cast<std::size_t>(position)];
}

ResultCode SetUpCard(std::uint16_t firstWord, std::uint32_t channel, std::uint32_t secondWord,
                     std::uint32_t gain) {
  if (channel > MaxChannel) {
    return ResultArgumentOutOfRange;
  }
  const int gainCode = GainCode(gain);
  if (gainCode < 0) {
    return ResultGainRefused;
  }
  // Fields high byte first, in the card's order: first word, gain code,
  // second word, channel.
  const std::uint8_t SetupFrame[SetupFrameLength] = {SetupCommand,
                                                     HighByte(firstWord),
                                                     LowByte(firstWord),
                                                     0,
                                                     static_cast<std::uint8_t>(gainCode),
                                                     HighByte(secondWord),
                                                     LowByte(secondWord),
                                                     HighByte(channel),
                                                     LowByte(channel),
                                                     FrameFiller,
                                                     FrameFiller};
  const ResultCode sent = SendCommand(SetupFrame, SetupFrameLength);
  if (sent != ResultOk) {
    return sent;
  }
  // Only the result of the read counts; the two bytes received are not examined.
  std::uint8_t acknowledgement[2] = {};
  return ReadReply(acknowledgement, sizeof acknowledgement);
}
