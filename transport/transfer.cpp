/*
 * Carries command frames, replies, the identity byte and sample blocks between the caller's
 * buffers and the card. One-off operations go through WithPipeAndChannel, which opens a pipe and a
 * ControlChannel, runs one transfer function on them and closes both again. A stream instead keeps
 * its two handles between OpenDataStream and CloseDataStream and calls ReadSampleBlock on them for
 * each block. Both ways share ReadSampleBlock, and the handles belong to the caller or to the
 * running call, as no state is kept here.
 */
#include "transport/transfer.h"

#include "platform/platform.h"
#include "transport/discovery.h"

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "the driver's request blocks are little-endian and built in place");

namespace {

// The transfer of one per-call operation, made with its two open handles.
using Transfer = ResultCode (*)(HANDLE pipe, HANDLE channel, void* context);

// Opens the pipe and then a ControlChannel, runs the transfer, and closes the
// channel and then the pipe, on every path.
ResultCode WithPipeAndChannel(const char* pipeName, Transfer transfer, void* context) {
  // The pipe comes first, so a missing card is reported as ResultPipeNotOpened and not as
  // ResultChannelNotOpened.
  HANDLE pipe = OpenCardPipe(pipeName);
  if (pipe == NoHandle()) {
    return ResultPipeNotOpened;
  }
  HANDLE channel = OpenCardDevice();
  if (channel == NoHandle()) {
    platform::CloseHandle(pipe);
    return ResultChannelNotOpened;
  }
  const ResultCode code = transfer(pipe, channel, context);
  platform::CloseHandle(channel);
  platform::CloseHandle(pipe);
  return code;
}

// Passes a buffer through the untyped context pointer. It can live on the caller's stack because
// the transfer finishes before WithPipeAndChannel returns.
struct BufferArgs {
  void* buffer;
  std::uint32_t length;
};

// Uses only the channel, yet the reply pipe must still open, or WithPipeAndChannel returns before
// getting here.
ResultCode IdentityTransfer(HANDLE, HANDLE channel, void* context) {
  auto* identity = static_cast<std::uint8_t*>(context);
  ControlRequest request{0, 1, reinterpret_cast<std::uintptr_t>(identity), IdentitySelector};
  DWORD returned = 0;
  if (!platform::DeviceIoControl(channel, ControlReadCode, &request, sizeof request, identity, 1,
                                 &returned, nullptr)) {
    *identity = 0;
    return ResultRequestFailed;
  }
  return ResultOk;
}

ResultCode WriteTransfer(HANDLE pipe, HANDLE, void* context) {
  const auto* args = static_cast<const BufferArgs*>(context);
  DWORD written = 0;
  if (!platform::WriteFile(pipe, args->buffer, args->length, &written, nullptr)) {
    // The reset goes out while the handle is still open; WithPipeAndChannel closes it right after
    // this returns.
    ResetPipe(pipe);
    return ResultWriteFailed;
  }
  return ResultOk;
}

ResultCode ReadTransfer(HANDLE pipe, HANDLE, void* context) {
  const auto* args = static_cast<const BufferArgs*>(context);
  DWORD read = 0;
  if (!platform::ReadFile(pipe, args->buffer, args->length, &read, nullptr)) {
    ResetPipe(pipe);
    return ResultReadFailed;
  }
  return ResultOk;
}

ResultCode SampleTransfer(HANDLE pipe, HANDLE channel, void* context) {
  const auto* args = static_cast<const BufferArgs*>(context);
  return ReadSampleBlock(args->buffer, args->length, pipe, channel);
}

} // namespace

// Zeroed up front, so the caller reads 0 also when a handle does not open and the transfer never
// runs.
ResultCode ReadCardIdentity(std::uint8_t* identity) {
  *identity = 0;
  return WithPipeAndChannel(ReplyPipeName, IdentityTransfer, identity);
}

ResultCode SendCommand(const std::uint8_t* frame, std::uint32_t length) {
  // The cast is needed only because reads share BufferArgs; WriteTransfer uses the frame purely as
  // a source.
  BufferArgs args{const_cast<std::uint8_t*>(frame), length};
  return WithPipeAndChannel(CommandPipeName, WriteTransfer, &args);
}

ResultCode ReadReply(std::uint8_t* buffer, std::uint32_t length) {
  BufferArgs args{buffer, length};
  return WithPipeAndChannel(ReplyPipeName, ReadTransfer, &args);
}

ResultCode ReadSamplesOnce(void* buffer, std::uint32_t byteCount) {
  BufferArgs args{buffer, byteCount};
  return WithPipeAndChannel(DataPipeName, SampleTransfer, &args);
}

// When only the channel fails, this returns false with the pipe still open in *dataPipe;
// CloseDataStream releases it and skips the missing channel.
bool OpenDataStream(HANDLE* dataPipe, HANDLE* controlChannel) {
  *dataPipe = OpenCardPipe(DataPipeName);
  if (*dataPipe == NoHandle()) {
    *controlChannel = NoHandle();
    return false;
  }
  *controlChannel = OpenCardDevice();
  return *controlChannel != NoHandle();
}

// Works in two steps whose order matters: the control request tells the driver the block size,
// then the pipe is read for that many bytes. The handles stay open on failure too.
ResultCode ReadSampleBlock(void* buffer, std::uint32_t byteCount, HANDLE dataPipe,
                           HANDLE controlChannel) {
  // The packet has two bytes for the size, low byte first: 65534 (0xFFFE) is sent as 0xFE, 0xFF.
  // The read below uses the same 16-bit value, so request and read agree.
  const auto blockBytes = static_cast<std::uint16_t>(byteCount & 0xFFFFu);
  SampleReadPacket packet{{0, 0, 0, static_cast<std::uint8_t>(blockBytes & 0xFFu),
                           static_cast<std::uint8_t>(blockBytes >> 8), SampleReadPacketCode}};
  // Holds the address of the local packet, not a copy, so the packet must outlive the control
  // call.
  ControlRequest request{0, sizeof packet.Bytes, reinterpret_cast<std::uintptr_t>(packet.Bytes),
                         SampleReadSelector};
  DWORD returned = 0;
  if (!platform::DeviceIoControl(controlChannel, ControlWriteCode, &request, sizeof request,
                                 nullptr, 0, &returned, nullptr)) {
    return ResultRequestFailed;
  }
  DWORD read = 0;
  if (!platform::ReadFile(dataPipe, buffer, blockBytes, &read, nullptr)) {
    ResetPipe(dataPipe);
    return ResultReadFailed;
  }
  return ResultOk;
}

// Skips handles that are NoHandle and leaves both that way, so it suits a half-opened stream and a
// repeated call does nothing.
void CloseDataStream(HANDLE* dataPipe, HANDLE* controlChannel) {
  if (*controlChannel != NoHandle()) {
    platform::CloseHandle(*controlChannel);
  }
  if (*dataPipe != NoHandle()) {
    platform::CloseHandle(*dataPipe);
  }
  *controlChannel = NoHandle();
  *dataPipe = NoHandle();
}

// Sent on the pipe's own handle, not on the ControlChannel. The outcome is dropped, since the
// callers here already have a failure to return.
void ResetPipe(HANDLE pipe) {
  DWORD returned = 0;
  platform::DeviceIoControl(pipe, ResetPipeCode, nullptr, 0, nullptr, 0, &returned, nullptr);
}
