// Finding the card's device interface and opening it or one of its pipes.
//
// Every open runs a complete discovery; nothing is cached. A pipe path is
// always built on the interface path that the same discovery returned.
#pragma once

#include "platform/win32_types.h"

#include <cstddef>

// The device interface class that the card's driver registers.
extern const GUID CardInterfaceGuid;

// The handle value that a failed open yields (INVALID_HANDLE_VALUE).
inline HANDLE NoHandle() {
  return INVALID_HANDLE_VALUE;
}

inline constexpr std::size_t DevicePathSize = 256; // 255 characters and the terminating zero

// Module-wide path of the last interface tried (and, after OpenCardPipe, the
// pipe path built on it). Zero-filled at load.
extern char DevicePath[DevicePathSize];

// Pipe names, appended to the interface path after one backslash.
inline constexpr const char* ReplyPipeName = "PIPE00";   // card to host: replies, status bytes
inline constexpr const char* CommandPipeName = "PIPE01"; // host to card: command frames
inline constexpr const char* DataPipeName = "PIPE02";    // card to host: sample blocks

// Enumeration stops after this many failures in a row at consecutive indices
// even when the platform never says ERROR_NO_MORE_ITEMS.
inline constexpr DWORD MaxEnumerationFailures = 128;

// A handle on the lowest-indexed present interface of `interfaceClass` that
// opens, or NoHandle. Copies the path of each interface it tries into `path`
// (DevicePathSize bytes); an interface whose path does not fit is passed over.
HANDLE FindCardInterface(const GUID& interfaceClass, char* path);

// The ControlChannel: a handle on the card's interface path, or NoHandle.
HANDLE OpenCardDevice();

// A handle on one of the card's pipes ("PIPE00", "PIPE01", "PIPE02"), or
// NoHandle. Probes the interface first and opens the pipe only if the probe
// opened.
HANDLE OpenCardPipe(const char* pipeName);
