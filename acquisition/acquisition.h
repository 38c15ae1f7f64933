// Acquisition: one block per call (single-shot) or a continuous session
// between StartAD and StopAD, watched by a monitor thread.
#pragma once

#include "card/card.h"
#include "platform/win32_types.h"

#include <cstdint>

inline constexpr std::uint16_t MaxSampleCount = 32767;

// Both frames are two bytes; the second carries no value.
inline constexpr std::uint8_t StartFrame[CommandFrameLength] = {StartCommand, FrameFiller};
inline constexpr std::uint8_t StopFrame[CommandFrameLength] = {StopCommand, FrameFiller};

// GetDataOnce's work.
void AcquireOnce(std::uint16_t* samples, std::uint16_t count, std::uint8_t* status);

// StartAD, GetData and StopAD's work.
ResultCode StartSession();
void ReadSessionBlock(std::uint16_t* samples, std::uint16_t count, std::uint8_t* status);
ResultCode StopSession();

// How long StopAD waits for the monitor to receive "J" while no message box is
// showing, before it ends the monitor itself.
inline constexpr DWORD StopWaitBoundMs = 3000;
// How long StopAD then keeps cancelling the monitor's read before it gives up.
inline constexpr DWORD MonitorEndBoundMs = 2000;
// How long StopAD lets the ended monitor's thread take to leave.
inline constexpr DWORD MonitorExitBoundMs = 1000;
// The longest pause between two failed reads of the reply pipe.
inline constexpr DWORD MonitorRetryPauseMaxMs = 50;

// True while a session exists (MonitorThreadHandle set).
bool SessionExists();

// The status bytes that the card sends on the reply pipe during a session.
inline constexpr std::uint8_t StatusGainSetIncorrect = 'H';
inline constexpr std::uint8_t StatusGainReceivedIncorrect = 'I';
inline constexpr std::uint8_t StatusStopped = 'J';
inline constexpr std::uint8_t StatusRunTimedOut = 'K';
inline constexpr std::uint8_t StatusFifoOverflow = 'L';

// The monitor's action on one status byte: a message for "H", "I" and "K"
// (shown until dismissed), PendingStatusL for "L", nothing for any other byte.
// True for "J", on which the monitor ends.
bool ActOnStatusByte(std::uint8_t statusByte);
// GetData's test-and-clear of PendingStatusL: true when the card has sent
// "L" since the last call that returned true.
bool TakePendingStatusL();

// The message texts, GBK (code page 936) bytes.
namespace message {
inline constexpr const char* GainSetIncorrect = "\xB5\xA5\xC6\xAC\xBB\xFA\xC9\xE8\xD6\xC3\xB7\xC5"
                                                "\xB4\xF3\xB1\xB6\xCA\xFD\xB2\xBB\xD5\xFD\xC8\xB7!";
inline constexpr const char* GainReceivedIncorrect =
    "\xB5\xA5\xC6\xAC\xBB\xFA\xCA\xD5\xB5\xBD\xB7\xC5\xB4\xF3\xB1\xB6\xCA\xFD\xB2\xBB\xD5\xFD\xC8"
    "\xB7!";
inline constexpr const char* RunTimedOut =
    "\xB2\xC9\xBC\xAF\xBF\xA8\xD4\xCB\xD0\xD0\xD2\xD1\xBE\xAD\xB3\xAC\xCA\xB1!";
inline constexpr const char* CloseEventFailed =
    "\xB9\xD8\xB1\xD5\xCA\xC2\xBC\xFE\xBE\xE4\xB1\xFA\xCA\xA7\xB0\xDC";
inline constexpr const char* SetExitEventFailed =
    "\xC9\xE8\xD6\xC3\xCD\xCB\xB3\xF6\xCA\xC2\xBC\xFE\xB3\xF6\xB4\xED!";
inline constexpr const char* WaitExitEventFailed =
    "\xB5\xC8\xB4\xFD\xCD\xCB\xB3\xF6\xCA\xC2\xBC\xFE\xB3\xF6\xB4\xED!";
inline constexpr const char* CloseHandleFailed = "\xB9\xD8\xB1\xD5\xBE\xE4\xB1\xFA\xCA\xA7\xB0\xDC";
} // namespace message
