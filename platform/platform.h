// The one seam between the library's core and the operating system.
//
// The core calls the Win32 subset below, and nothing else of the system. Each
// function has the Win32 name, argument list and meaning of the function it
// stands for; they live in namespace `platform` so that a backend never has to
// own the global Win32 names (the simulated backend is also built for Windows,
// where those names belong to the SDK).
//
// Backends, chosen at link time:
//   platform/win32/  forwards every call to the real Windows SDK function.
//   platform/sim/    simulates Windows, the card's USB driver and the card's
//                    firmware in-process (see platform/sim/README.md).
//
// Contract that the core relies on, backend by backend:
// - Handles are opaque. A failed CreateFileA returns INVALID_HANDLE_VALUE; a
//   failed CreateEventA or CreateThread returns nullptr.
// - GetLastError is per thread and valid right after a failing call.
// - ReadFile, WriteFile and DeviceIoControl are synchronous: they return when
//   the transfer has completed or failed. A read waits for the device with no
//   time limit; CancelSynchronousIo on the reading thread ends that wait with
//   a failure (ERROR_OPERATION_ABORTED).
// - Several handles on one device path may be open at once, whatever the share
//   mode asked for.
// - WaitForSingleObject on an event or a thread returns WAIT_OBJECT_0 once it is
//   signalled, WAIT_TIMEOUT when the time passes, WAIT_FAILED for a handle that
//   is not an open waitable object.
// - ExitThread does not return.
#pragma once

#include "platform/win32_types.h"

namespace platform {

// The calls that reach the card or the user: SetupAPI (device interface
// enumeration), files and devices, message boxes.
#include "platform/card_calls.inc"

// Files and threads: the cancel of a blocked read, the last error.
BOOL CancelSynchronousIo(HANDLE hThread);
DWORD GetLastError();

// Events and threads.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
[[noreturn]] void ExitThread(DWORD dwExitCode);
void Sleep(DWORD dwMilliseconds);

} // namespace platform
