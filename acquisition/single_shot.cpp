#include "acquisition/acquisition.h"

#include "transport/transfer.h"

void AcquireOnce(std::uint16_t* samples, std::uint16_t count, std::uint8_t* status) {
  if (count > MaxSampleCount) {
    *status = ResultArgumentOutOfRange;
    return;
  }
  ResultCode code = SendCommand(StartFrame, CommandFrameLength);
  if (code == ResultOk) {
    code = ReadSamplesOnce(samples, 2u * count);
  }
  *status = code;
  // The card is stopped whatever the start and the read gave.
  SendCommand(StopFrame, CommandFrameLength);
}
