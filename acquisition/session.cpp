#include "acquisition/acquisition.h"

#include "platform/platform.h"
#include "transport/discovery.h"
#include "transport/transfer.h"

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

// How the monitor ends. StopAD asks it to end when the bound has passed
// without "J" (None -> Requested), and a StopAD that cannot end it in time
// withdraws the request again (Requested -> None), so that the session goes on
// as it was. The monitor's own decision is final: it takes the request at its
// next turn (Requested -> OnRequest) or acts on "J" (-> OnStatusJ), and once it
// has, the request can no longer be withdrawn.
enum class MonitorEnd : std::uint8_t { None, Requested, OnRequest, OnStatusJ };
std::atomic<MonitorEnd> MonitorEndState{MonitorEnd::None};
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
    MonitorEnd requested = MonitorEnd::Requested;
    if (MonitorEndState.compare_exchange_strong(requested, MonitorEnd::OnRequest)) {
      break;
    }
    std::uint8_t status[StatusReadLength] = {};
    if (ReadReply(status, StatusReadLength) != ResultOk) {
      PaceFailedRead(++failures);
      continue;
    }
    failures = 0;
    if (ActOnStatusByte(status[0])) {
      MonitorEndState.store(MonitorEnd::OnStatusJ);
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

// Waits for the monitor to end. Both bounds count only time during which no
// message box is showing; when the first passes, the monitor is asked to stop
// and its blocked read is cancelled; when the second passes too, the request
// is withdrawn.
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
  MonitorEnd none = MonitorEnd::None;
  if (MonitorEndState.compare_exchange_strong(none, MonitorEnd::Requested)) {
    for (DWORD spent = 0; spent < MonitorEndBoundMs;) {
      platform::CancelSynchronousIo(MonitorThreadHandle);
      const DWORD result = WaitSlice();
      if (result != WAIT_TIMEOUT) {
        return result;
      }
      spent = MonitorShowingMessage.load() ? 0 : spent + StopWaitSliceMs;
    }
    MonitorEnd requested = MonitorEnd::Requested;
    if (MonitorEndState.compare_exchange_strong(requested, MonitorEnd::None)) {
      // Withdrawn before the monitor took it: the monitor reads on as before,
      // and the next "J" is the card's answer to a later stop frame.
      return WAIT_TIMEOUT;
    }
  }
  // The monitor has just decided to end (on the request or on "J"); only its
  // last steps remain, so its end is waited for like a message box.
  for (;;) {
    const DWORD result = WaitSlice();
    if (result != WAIT_TIMEOUT) {
      return result;
    }
  }
}

} // namespace

bool ActOnStatusByte(std::uint8_t statusByte) {
  switch (statusByte) {
  case StatusStopped:
    return true;
  case StatusGainSetIncorrect:
    ShowMonitorMessage(message::GainSetIncorrect);
    break;
  case StatusGainReceivedIncorrect:
    ShowMonitorMessage(message::GainReceivedIncorrect);
    break;
  case StatusRunTimedOut:
    ShowMonitorMessage(message::RunTimedOut);
    break;
  case StatusFifoOverflow:
    PendingStatusL.store(1);
    break;
  default:
    break; // every other byte is ignored
  }
  return false;
}

bool TakePendingStatusL() {
  // The plain load spares every block without an overflow the locked exchange;
  // an "L" that arrives just after it is reported by the next block, as if it
  // had come a moment later. The exchange keeps the test-and-clear indivisible.
  return PendingStatusL.load(std::memory_order_relaxed) != 0 && PendingStatusL.exchange(0) != 0;
}

bool SessionExists() {
  return MonitorThreadHandle != nullptr;
}

ResultCode StartSession() {
  if (MonitorThreadHandle != nullptr) {
    return ResultReadFailed; // a session exists
  }
  ExitEvent = platform::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ExitEvent == nullptr) {
    return ResultChannelNotOpened;
  }
  MonitorEndState.store(MonitorEnd::None);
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
  if (code == ResultOk && TakePendingStatusL()) {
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
  if (MonitorEndState.load() == MonitorEnd::OnRequest && code == ResultOk) {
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
