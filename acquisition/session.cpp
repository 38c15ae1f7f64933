#include "acquisition/acquisition.h"

#include "platform/platform.h"
#include "transport/discovery.h"

#include <atomic>
#include <mutex>

namespace {

// Session state, module-wide. The calling thread alone uses
// MonitorThreadHandle, ExitEvent and the session's two transport handles.
HANDLE MonitorThreadHandle = nullptr;
HANDLE ExitEvent = nullptr;
HANDLE SessionDataPipe = NoHandle();
HANDLE SessionControlChannel = NoHandle();

// Created and closed by the monitor, waited on by GetData. The lock keeps
// GetData from waiting on a value that the monitor has just closed (and that
// could name another object by then).
HANDLE ReadyEvent = nullptr;
std::mutex ReadyEventLock;

// Set by the monitor on "L", tested and cleared by GetData. Module-wide: it
// outlives a session, so an overflow is never lost.
std::atomic<std::uint8_t> PendingStatusL{0};

// Set by StopAD when the bound has passed without "J": the monitor ends at
// its next turn, and says so.
std::atomic<bool> MonitorStopRequested{false};
std::atomic<bool> MonitorEndedOnRequest{false};
// While true, the monitor waits for the user to dismiss a message box, and
// StopAD's bound does not run.
std::atomic<bool> MonitorShowingMessage{false};

constexpr std::uint32_t StatusReadLength = 2;
constexpr DWORD StopWaitSliceMs = 50;

void ShowMessage(const char* text) {
  platform::MessageBoxA(nullptr, text, nullptr, MB_OK);
}

void ShowMonitorMessage(const char* text) {
  MonitorShowingMessage.store(true);
  ShowMessage(text);
  MonitorShowingMessage.store(false);
}

// After the first failed read the next follows at once; further failures
// (card removed) back off, so that a time-critical thread does not spin.
void PaceFailedRead(unsigned consecutiveFailures) {
  if (consecutiveFailures < 2) {
    return;
  }
  const unsigned shift = consecutiveFailures - 2 < 6 ? consecutiveFailures - 2 : 6;
  const DWORD pause = 1u << shift;
  platform::Sleep(pause < MonitorRetryPauseMaxMs ? pause : MonitorRetryPauseMaxMs);
}

DWORD WINAPI MonitorThread(LPVOID) {
  // Without its ready event the monitor still reads the status bytes, "J"
  // included, so that none is left for a later reader; GetData then does not
  // wait (it never had to: the event is created signalled).
  HANDLE ready = platform::CreateEventA(nullptr, TRUE, TRUE, nullptr);
  if (ready != nullptr) {
    std::lock_guard<std::mutex> guard(ReadyEventLock);
    ReadyEvent = ready;
  }
  unsigned failures = 0;
  for (;;) {
    if (MonitorStopRequested.load()) {
      MonitorEndedOnRequest.store(true);
      break;
    }
    std::uint8_t status[StatusReadLength] = {};
    if (ReadReply(status, StatusReadLength) != ResultOk) {
      PaceFailedRead(++failures);
      continue;
    }
    failures = 0;
    const std::uint8_t statusByte = status[0];
    if (statusByte == 'J') {
      break;
    }
    switch (statusByte) {
    case 'H':
      ShowMonitorMessage(message::GainSetIncorrect);
      break;
    case 'I':
      ShowMonitorMessage(message::GainReceivedIncorrect);
      break;
    case 'K':
      ShowMonitorMessage(message::RunTimedOut);
      break;
    case 'L':
      PendingStatusL.store(1);
      break;
    default:
      break;
    }
  }
  if (ready != nullptr) {
    BOOL closed;
    {
      std::lock_guard<std::mutex> guard(ReadyEventLock);
      closed = platform::CloseHandle(ReadyEvent);
      ReadyEvent = nullptr;
    }
    if (!closed) {
      ShowMonitorMessage(message::CloseEventFailed);
    }
  }
  if (!platform::SetEvent(ExitEvent)) {
    ShowMonitorMessage(message::SetExitEventFailed);
  }
  platform::ExitThread(0);
}

// One slice of StopAD's wait: the monitor has ended when it has set the exit
// event, or when its thread has ended without managing to.
DWORD WaitSlice() {
  const DWORD result = platform::WaitForSingleObject(ExitEvent, StopWaitSliceMs);
  if (result == WAIT_TIMEOUT &&
      platform::WaitForSingleObject(MonitorThreadHandle, 0) == WAIT_OBJECT_0) {
    return WAIT_OBJECT_0;
  }
  return result;
}

// Waits for the monitor to end. The bound counts only time during which no
// message box is showing; when it passes, the monitor is asked to stop and its
// blocked read is cancelled.
DWORD WaitForMonitorEnd() {
  DWORD waited = 0;
  for (;;) {
    const DWORD result = WaitSlice();
    if (result != WAIT_TIMEOUT) {
      return result;
    }
    if (MonitorShowingMessage.load()) {
      waited = 0;
      continue;
    }
    waited += StopWaitSliceMs;
    if (waited >= StopWaitBoundMs) {
      break;
    }
  }
  MonitorStopRequested.store(true);
  for (DWORD spent = 0; spent < MonitorEndBoundMs; spent += StopWaitSliceMs) {
    platform::CancelSynchronousIo(MonitorThreadHandle);
    const DWORD result = WaitSlice();
    if (result != WAIT_TIMEOUT) {
      return result;
    }
  }
  return WAIT_TIMEOUT;
}

} // namespace

bool SessionExists() {
  return MonitorThreadHandle != nullptr;
}

ResultCode StartSession() {
  if (MonitorThreadHandle != nullptr) {
    return ResultReadFailed;
  }
  ExitEvent = platform::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ExitEvent == nullptr) {
    return ResultChannelNotOpened;
  }
  MonitorStopRequested.store(false);
  MonitorEndedOnRequest.store(false);
  MonitorThreadHandle = platform::CreateThread(nullptr, 0, MonitorThread, nullptr, 0, nullptr);
  if (MonitorThreadHandle == nullptr) {
    platform::CloseHandle(ExitEvent);
    ExitEvent = nullptr;
    return ResultChannelNotOpened;
  }
  platform::SetThreadPriority(MonitorThreadHandle, THREAD_PRIORITY_TIME_CRITICAL);
  const ResultCode code = SendCommand(StartFrame, CommandFrameLength);
  OpenDataStream(&SessionDataPipe, &SessionControlChannel);
  return code;
}

void ReadSessionBlock(std::uint16_t* samples, std::uint16_t count, std::uint8_t* status) {
  {
    std::lock_guard<std::mutex> guard(ReadyEventLock);
    if (ReadyEvent != nullptr) {
      platform::WaitForSingleObject(ReadyEvent, INFINITE);
    }
  }
  if (count > MaxSampleCount) {
    *status = ResultArgumentOutOfRange;
    return;
  }
  if (SessionControlChannel == NoHandle()) {
    // No session, or its stream did not open: the read request cannot be made.
    *status = ResultRequestFailed;
    return;
  }
  ResultCode code = ReadSampleBlock(samples, 2u * count, SessionDataPipe, SessionControlChannel);
  if (code == ResultOk && PendingStatusL.exchange(0) != 0) {
    code = ResultFifoOverflow;
  }
  *status = code;
}

ResultCode StopSession() {
  ResultCode code = SendCommand(StopFrame, CommandFrameLength);
  const DWORD wait = ExitEvent != nullptr ? WaitForMonitorEnd() : WAIT_FAILED;
  if (wait != WAIT_OBJECT_0) {
    ShowMessage(message::WaitExitEventFailed);
    return code;
  }
  if (MonitorEndedOnRequest.load() && code == ResultOk) {
    // The card took the stop frame but never confirmed it: the session is
    // closed, but not cleanly.
    code = ResultReadFailed;
  }
  // The monitor has done its last work; let its thread leave the library's
  // code before the handle goes, so that the library may be unloaded.
  platform::WaitForSingleObject(MonitorThreadHandle, MonitorExitBoundMs);
  if (!platform::CloseHandle(ExitEvent)) {
    ShowMessage(message::CloseEventFailed);
  }
  ExitEvent = nullptr;
  if (MonitorThreadHandle != nullptr) {
    if (!platform::CloseHandle(MonitorThreadHandle)) {
      ShowMessage(message::CloseHandleFailed);
    }
    MonitorThreadHandle = nullptr;
  }
  CloseDataStream(&SessionDataPipe, &SessionControlChannel);
  return code;
}
