// Control requests on the ControlChannel and transfers on the card's pipes.
//
// The per-call operations (ReadCardIdentity, SendCommand, ReadReply,
// ReadSamplesOnce) open their pipe first and a ControlChannel second, and
// close both in the reverse order before they return, on every path. The
// data-stream operations serve the continuous session, which keeps the
// DataPipe and a ControlChannel open from StartAD to StopAD.
#pragma once

#include "platform/win32_types.h"
#include "transport/result_codes.h"

#include <cstddef>
#include <cstdint>

// Device control codes of the card's driver (METHOD_BUFFERED, FILE_ANY_ACCESS).
inline constexpr DWORD ControlReadCode =
    CTL_CODE(0x8000u, 0x803u, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD ControlWriteCode =
    CTL_CODE(0x8000u, 0x804u, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD ResetPipeCode =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 2u, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(ControlReadCode == 0x8000200Cu && ControlWriteCode == 0x80002010u &&
              ResetPipeCode == 0x00220008u);

inline constexpr std::uint32_t IdentitySelector = 0x472;
inline constexpr std::uint32_t SampleReadSelector = 0x471;

// The input block of ControlReadCode and ControlWriteCode. On 32-bit targets it
// is four little-endian 32-bit fields, 16 bytes. Where addresses are wider,
// Buffer is the full address and the block is 24 bytes (Reserved @0, Length @4,
// Buffer @8, Selector @16, padding @20), as agreed with the simulated driver.
struct ControlRequest {
  std::uint32_t Reserved;
  std::uint32_t Length;
  std::uintptr_t Buffer;
  std::uint32_t Selector;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ControlRequest) == 16 && offsetof(ControlRequest, Length) == 4 &&
              offsetof(ControlRequest, Buffer) == 8 && offsetof(ControlRequest, Selector) == 12);
#else
static_assert(sizeof(ControlRequest) == 24 && offsetof(ControlRequest, Buffer) == 8 &&
              offsetof(ControlRequest, Selector) == 16);
#endif

// Tells the card how many bytes to send on the DataPipe: 6 bytes, byte-packed,
// ByteCount little-endian at offset 3.
struct SampleReadPacket {
  std::uint8_t Bytes[6];
};
inline constexpr std::uint8_t SampleReadPacketCode = 0x81;

// Results: ReadCardIdentity 0, 2, 3 or 4; SendCommand 0, 2, 3 or 5; ReadReply
// 0, 2, 3 or 6; ReadSamplesOnce 0, 2, 3, 4 or 6; ReadSampleBlock 0, 4 or 6.
// The reads wait for the card with no limit of their own: the driver's wait.
ResultCode ReadCardIdentity(std::uint8_t* identity);
ResultCode SendCommand(const std::uint8_t* frame, std::uint32_t length);
ResultCode ReadReply(std::uint8_t* buffer, std::uint32_t length);
ResultCode ReadSamplesOnce(void* buffer, std::uint32_t byteCount);

bool OpenDataStream(HANDLE* dataPipe, HANDLE* controlChannel);
ResultCode ReadSampleBlock(void* buffer, std::uint32_t byteCount, HANDLE dataPipe,
                           HANDLE controlChannel);
void CloseDataStream(HANDLE* dataPipe, HANDLE* controlChannel);

void ResetPipe(HANDLE pipe);
