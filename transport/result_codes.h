// The one-byte status that the exported functions return or store through an
// argument, and every value it takes. Check_Card alone reports a wider
// integer (0, or 256 to 259: card/identify.cpp); Get_CARD_PARA and
// Get_CARDTYPEINFO report no code.
#pragma once

#include <cstdint>

using ResultCode = std::uint8_t;

// Success, in every function.
inline constexpr ResultCode ResultOk = 0;
// A pipe could not be opened: no card found, or its pipe did not open.
inline constexpr ResultCode ResultPipeNotOpened = 2;
// A ControlChannel could not be opened; from StartAD also: the ExitEvent or
// the MonitorThread could not be created.
inline constexpr ResultCode ResultChannelNotOpened = 3;
// A control request failed; from GetData also: the session has no open
// ControlChannel.
inline constexpr ResultCode ResultRequestFailed = 4;
// Writing a command frame failed.
inline constexpr ResultCode ResultWriteFailed = 5;
// Reading a reply or a sample block failed; from StartAD: a session already
// exists; from StopAD: the stop frame went out but the card never confirmed it.
inline constexpr ResultCode ResultReadFailed = 6;
// An argument out of range: channel above 31 (Set_Card), sample count above
// 32767 (GetData, GetDataOnce).
inline constexpr ResultCode ResultArgumentOutOfRange = 7;
// Set_Card: gain not accepted.
inline constexpr ResultCode ResultGainRefused = 8;
// GetData: the block was read, and the card has sent "L" (its FIFO
// overflowed) since the last 102.
inline constexpr ResultCode ResultFifoOverflow = 102;
