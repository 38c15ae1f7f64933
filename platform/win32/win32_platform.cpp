// The Win32 backend: each platform function forwards, unchanged, to the
// Windows SDK function of the same name (those of platform/backend.h under
// platform::backend, beneath the recording decorator); the contract of platform/platform.h
// is the SDK's own. Only CancelSynchronousIo is looked up at run time (below).
#include "platform/backend.h"
#include "platform/platform.h"

namespace platform::backend {

// Binds the platform functions to Windows: device discovery, file and device I/O and the message
// box in platform::backend, and threads, events, waits and the last error directly in platform.
// Each wrapper shares its name with the SDK function, so the leading :: is essential: without it
// the call could resolve to the wrapper itself and recurse. Return values and the thread's last
// error pass through untouched, so a caller reads GetLastError on the same thread straight after a
// failure. The only state kept here is the function pointer cached in CancelSynchronousIo.
HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                              DWORD Flags) {
  // Failure is INVALID_HANDLE_VALUE, not null; a valid set belongs to the caller until
  // SetupDiDestroyDeviceInfoList.
  return ::SetupDiGetClassDevsA(ClassGuid, Enumerator, hwndParent, Flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  // Callers count MemberIndex up from 0 until this returns FALSE with ERROR_NO_MORE_ITEMS; any
  // other error is a real failure.
  return ::SetupDiEnumDeviceInterfaces(DeviceInfoSet, DeviceInfoData, InterfaceClassGuid,
                                       MemberIndex, DeviceInterfaceData);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
  // The path has variable length: a call with no buffer fails with ERROR_INSUFFICIENT_BUFFER but
  // stores the size to allocate in RequiredSize.
  return ::SetupDiGetDeviceInterfaceDetailA(
      DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
      RequiredSize, DeviceInfoData);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  return ::SetupDiDestroyDeviceInfoList(DeviceInfoSet);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  // Failure here is INVALID_HANDLE_VALUE, whereas CreateEventA and CreateThread below return null,
  // so one test does not fit all handles.
  return ::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                       dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL CloseHandle(HANDLE hObject) {
  return ::CloseHandle(hObject);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  return ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  return ::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                           nOutBufferSize, lpBytesReturned, lpOverlapped);
}

} // namespace platform::backend

namespace platform {

// Looked up at run time: where the system lacks it, StopAD loses only the
// cancel of the monitor's read and waits out its bound.
BOOL CancelSynchronousIo(HANDLE hThread) {
  using CancelFunction = BOOL(WINAPI*)(HANDLE);
  // The static is initialised once, even if threads race to the first call, and a failed lookup is
  // remembered too. kernel32.dll is loaded in every Win32 process, so GetModuleHandleA suffices
  // and there is no reference to release.
  static const auto cancel = reinterpret_cast<CancelFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "CancelSynchronousIo")));
  // Sets an error code of its own, so that the caller does not read a stale one left by an earlier
  // call.
  if (cancel == nullptr) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return cancel(hThread);
}

DWORD GetLastError() {
  return ::GetLastError();
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
  return ::CreateEventA(lpEventAttributes, bManualReset, bInitialState, lpName);
}

BOOL SetEvent(HANDLE hEvent) {
  return ::SetEvent(hEvent);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // Success is WAIT_OBJECT_0, which is 0, the reverse of the BOOL functions; a timeout gives 258.
  return ::WaitForSingleObject(hHandle, dwMilliseconds);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  // The caller owns the returned handle; closing it does not stop the thread.
  return ::CreateThread(lpThreadAttributes, dwStackSize, lpStartAddress, lpParameter,
                        dwCreationFlags, lpThreadId);
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  return ::SetThreadPriority(hThread, nPriority);
}

// Does not return, and destructors of objects still on the thread's stack do not run.
void ExitThread(DWORD dwExitCode) {
  ::ExitThread(dwExitCode);
}

void Sleep(DWORD dwMilliseconds) {
  ::Sleep(dwMilliseconds);
}

} // namespace platform

namespace platform::backend {

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  return ::MessageBoxA(hWnd, lpText, lpCaption, uType);
}

} // namespace platform::backend
