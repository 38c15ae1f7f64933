// Events, threads, waits, Sleep and CancelSynchronousIo.
#include "platform/sim/sim_internal.h"

#include <chrono>
#include <utility>

namespace oxasim::detail {
namespace {

// Thrown by ExitThread, caught by the thread's trampoline.
struct ThreadExit {
  DWORD code;
};

DWORD RunThread(const std::shared_ptr<ThreadObject>& thread, LPTHREAD_START_ROUTINE routine,
                LPVOID parameter) {
  DWORD code = 0;
  try {
    code = routine(parameter);
  } catch (const ThreadExit& exit) {
    code = exit.code;
  }
  State& s = S();
  Lock lock(s.mutex);
  thread->finished = true;
  thread->exitCode = code;
  --s.liveThreads;
  thread->ended.notify_all();
  s.control.notify_all();
  return code;
}

#if defined(_WIN32)
// A simulated thread is a real Win32 thread: its handle is signalled by the
// system once the thread has left this module, never while it still runs here.
struct NativeStart {
  std::shared_ptr<ThreadObject> thread;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

DWORD WINAPI NativeThreadMain(LPVOID argument) {
  NativeStart start = std::move(*static_cast<NativeStart*>(argument));
  delete static_cast<NativeStart*>(argument);
  {
    Lock lock(S().mutex); // CreateThread holds it until the handle is in the table
    start.thread->id = std::this_thread::get_id();
  }
  return RunThread(start.thread, start.routine, start.parameter);
}
#endif

} // namespace
} // namespace oxasim::detail

namespace platform {

using namespace oxasim::detail;
using oxasim::Call;
using oxasim::Op;

namespace {

// The open object of `kind` that `h` names, once the call's faults have been
// consulted; null when the call has failed (and is logged as failed).
template <class T> std::shared_ptr<T> ObjectFor(State& s, Call& call, Op op, HANDLE h, Kind kind) {
  std::shared_ptr<Object> object = FindHandle(s, h);
  if (!object || object->kind != kind) {
    FailCall(s, call, ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (const std::optional<DWORD> fault = TakeFault(s, op, ObjectTarget(*object))) {
    FailCall(s, call, *fault);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

constexpr DWORD kCreateSuspended = 0x00000004u;

// Waits (lock held, released meanwhile) until the thread has ended.
bool WaitForThread(Lock& lock, ThreadObject& thread, DWORD milliseconds) {
#if defined(_WIN32)
  // Ended means gone from this module: the real handle says so.
  lock.unlock();
  const DWORD result = ::WaitForSingleObject(thread.native, milliseconds);
  lock.lock();
  return result == WAIT_OBJECT_0;
#else
  // The routine's return, then the thread's own end: the first waiter joins
  // it, the others wait for that.
  const auto until = milliseconds == INFINITE
                         ? std::optional<Clock::time_point>()
                         : Clock::now() + std::chrono::milliseconds(milliseconds);
  auto wait = [&](auto done) {
    if (!until) {
      thread.ended.wait(lock, done);
      return true;
    }
    return thread.ended.wait_until(lock, *until, done);
  };
  if (!wait([&] { return thread.finished; })) {
    return false;
  }
  if (!thread.gone && !thread.joining && thread.runner.joinable()) {
    thread.joining = true;
    std::thread runner = std::move(thread.runner);
    lock.unlock();
    runner.join(); // quick: the routine has returned
    lock.lock();
    thread.joining = false;
    thread.gone = true;
    thread.ended.notify_all();
    return true;
  }
  return wait([&] { return thread.gone || (!thread.joining && !thread.runner.joinable()); });
#endif
}

} // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::CreateEventA);
  call.target = "event";
  call.security = lpEventAttributes != nullptr;
  call.manualReset = bManualReset != FALSE;
  call.initialState = bInitialState != FALSE;
  if (lpName != nullptr) {
    call.name = lpName;
  }
  if (const std::optional<DWORD> fault = TakeFault(s, Op::CreateEventA, Target{"event", "event"})) {
    FailCall(s, call, *fault);
    return nullptr;
  }
  if (lpName != nullptr) { // named (shared) events are not simulated
    FailCall(s, call, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto event = std::make_shared<EventObject>();
  event->manualReset = call.manualReset;
  event->signalled = call.initialState;
  HANDLE h = AddHandle(s, event);
  if (event->manualReset && event->signalled) {
    MirrorSignalled(s, h);
  }
  call.handle = HandleBits(h);
  SucceedCall(s, call);
  return h;
}

BOOL SetEvent(HANDLE hEvent) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::SetEvent);
  call.handle = HandleBits(hEvent);
  call.target = "event";
  const auto event = ObjectFor<EventObject>(s, call, Op::SetEvent, hEvent, Kind::Event);
  if (!event) {
    return FALSE;
  }
  event->signalled = true;
  if (event->manualReset) {
    MirrorSignalled(s, hEvent);
  }
  event->changed.notify_all();
  return SucceedCall(s, call);
}

namespace {

// Every wait that does not pass on the mirror. Kept out of line, so that the
// pass does not pay for this path's frame.
[[gnu::noinline]] DWORD WaitWithLock(HANDLE hHandle, DWORD dwMilliseconds) {
  State& s = S();
  Lock lock(s.mutex);
  // Any other signalled event (auto-reset, or beyond the mirrored slots), with
  // nothing to record or inject, is answered without building a log entry.
  if (!Logging(s) && s.faults.empty()) {
    if (Object* object = PeekHandle(s, hHandle); object != nullptr && object->kind == Kind::Event) {
      auto& event = static_cast<EventObject&>(*object);
      if (event.signalled) {
        if (!event.manualReset) {
          event.signalled = false;
        }
        return WAIT_OBJECT_0;
      }
    }
  }
  Call call = NewCall(Op::WaitForSingleObject);
  call.handle = HandleBits(hHandle);
  call.length = dwMilliseconds;
  std::shared_ptr<Object> object = FindHandle(s, hHandle);
  if (!object || (object->kind != Kind::Event && object->kind != Kind::Thread)) {
    call.result = WAIT_FAILED;
    FailCall(s, call, ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const Target target = ObjectTarget(*object);
  call.target = target.path;
  if (const std::optional<DWORD> fault = TakeFault(s, Op::WaitForSingleObject, target)) {
    call.result = WAIT_FAILED;
    FailCall(s, call, *fault);
    return WAIT_FAILED;
  }
  // The object stays alive for the length of the wait, even if its handle is
  // closed meanwhile. Each waits on its own condition variable.
  bool done;
  if (object->kind == Kind::Thread) {
    auto& thread = static_cast<ThreadObject&>(*object);
    done = WaitForThread(lock, thread, dwMilliseconds);
  } else {
    auto& event = static_cast<EventObject&>(*object);
    auto signalled = [&] { return event.signalled; };
    if (dwMilliseconds == INFINITE) {
      event.changed.wait(lock, signalled);
      done = true;
    } else {
      done = event.changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), signalled);
    }
    if (done && !event.manualReset) {
      event.signalled = false;
    }
  }
  const DWORD result = done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  call.result = result;
  SucceedCall(s, call);
  return result;
}
} // namespace

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // The wait that every GetData makes on the ready event, a signalled
  // manual-reset event, passes without the lock when nothing is recorded.
  if (gWaitMirror.lockFree.load(std::memory_order_acquire)) {
    const std::size_t slot = MirroredSlot(hHandle);
    if (slot < kMirroredSlots &&
        gWaitMirror.signalledForever[slot].load(std::memory_order_acquire)) {
      return WAIT_OBJECT_0;
    }
  }
  return WaitWithLock(hHandle, dwMilliseconds);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::CreateThread);
  call.target = "thread";
  call.security = lpThreadAttributes != nullptr;
  call.length = static_cast<DWORD>(dwStackSize);
  call.flags = dwCreationFlags;
  call.parameter = reinterpret_cast<std::uintptr_t>(lpParameter);
  if (const std::optional<DWORD> fault =
          TakeFault(s, Op::CreateThread, Target{"thread", "thread"})) {
    FailCall(s, call, *fault);
    return nullptr;
  }
  if (lpStartAddress == nullptr || (dwCreationFlags & kCreateSuspended) != 0) {
    FailCall(s, call, ERROR_INVALID_PARAMETER); // suspended threads are not simulated
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>();
#if defined(_WIN32)
  auto* start = new NativeStart{thread, lpStartAddress, lpParameter};
  thread->native = ::CreateThread(nullptr, 0, NativeThreadMain, start, 0, nullptr);
  if (thread->native == nullptr) {
    const DWORD error = ::GetLastError();
    delete start;
    FailCall(s, call, error);
    return nullptr;
  }
  ++s.liveThreads;
#else
  ++s.liveThreads;
  // The routine may start at once; it waits for the lock before it can reach
  // the simulator, and the thread's id is set before the lock is released.
  thread->runner = std::thread(
      [thread, lpStartAddress, lpParameter] { RunThread(thread, lpStartAddress, lpParameter); });
  thread->id = thread->runner.get_id();
#endif
  HANDLE h = AddHandle(s, thread);
  call.handle = HandleBits(h);
  if (lpThreadId != nullptr) {
    *lpThreadId = static_cast<DWORD>(call.handle); // unique among live threads
  }
  SucceedCall(s, call);
  return h;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::SetThreadPriority);
  call.handle = HandleBits(hThread);
  call.target = "thread";
  call.length = static_cast<DWORD>(nPriority);
  const auto thread =
      ObjectFor<ThreadObject>(s, call, Op::SetThreadPriority, hThread, Kind::Thread);
  if (!thread) {
    return FALSE;
  }
  thread->priority = nPriority;
  return SucceedCall(s, call);
}

void ExitThread(DWORD dwExitCode) {
  {
    State& s = S();
    Lock lock(s.mutex);
    Call call = NewCall(Op::ExitThread);
    call.length = dwExitCode;
    SucceedCall(s, call);
  }
  throw ThreadExit{dwExitCode};
}

void Sleep(DWORD dwMilliseconds) {
  {
    State& s = S();
    Lock lock(s.mutex);
    Call call = NewCall(Op::Sleep);
    call.length = dwMilliseconds;
    SucceedCall(s, call);
  }
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}

BOOL CancelSynchronousIo(HANDLE hThread) {
  State& s = S();
  Lock lock(s.mutex);
  Call call = NewCall(Op::CancelSynchronousIo);
  call.handle = HandleBits(hThread);
  call.target = "thread";
  const auto thread =
      ObjectFor<ThreadObject>(s, call, Op::CancelSynchronousIo, hThread, Kind::Thread);
  if (!thread) {
    return FALSE;
  }
  const auto pending = s.pendingReads.find(thread->id);
  if (thread->finished || pending == s.pendingReads.end() || pending->second->cancelled) {
    return FailCall(s, call, ERROR_NOT_FOUND); // nothing pending to cancel
  }
  pending->second->cancelled = true;
  pending->second->wake->notify_all();
  return SucceedCall(s, call);
}

} // namespace platform
