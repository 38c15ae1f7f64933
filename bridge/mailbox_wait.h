// Waiting on the mailbox of the shared area (protocol.h), for both sides.
// A call's request and reply cost no system call when the other side answers
// soon: each side first spins, then (the client, while a call runs in the
// bridge) gives its processor away between looks, and only then sleeps on its
// event, whose wake-up under load costs more than a short block takes.
#pragma once

#include "bridge/protocol.h"

#include <windows.h>

namespace oxabridge {

// Spinning, then yielding, each up to this long after the wait began.
struct MailboxPatience {
  LONGLONG spinMicroseconds;
  LONGLONG yieldMicroseconds;
};
// The bridge waiting for the next call: a caller reading in a loop comes back
// within microseconds; otherwise the bridge sleeps.
constexpr MailboxPatience kBridgePatience = {200, 200};
// The client waiting for its reply: a block of 32767 samples from an unpaced
// card takes milliseconds. After a call that took longer than the yielding
// (a paced card), the next one sleeps after the spin.
constexpr MailboxPatience kClientPatience = {200, 10000};
constexpr MailboxPatience kClientPatienceAfterLongCall = {200, 200};

enum class Woken { Ready, Other, Failed };

// Returns Ready once ready() holds, Other when `other` (the peer process or
// a closed pipe) is signalled first, Failed when the wait fails. `waitedUs`,
// when given, receives how long the wait took, in microseconds.
template <typename Ready>
Woken AwaitMailbox(std::uint8_t* area, std::size_t waitingOffset, HANDLE event, HANDLE other,
                   MailboxPatience patience, Ready ready, LONGLONG* waitedUs = nullptr) {
  static const LONGLONG ticksPerSecond = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
  }();
  LARGE_INTEGER start, now;
  QueryPerformanceCounter(&start);
  auto done = [&](Woken woken) {
    if (waitedUs != nullptr) {
      LARGE_INTEGER end;
      QueryPerformanceCounter(&end);
      *waitedUs = (end.QuadPart - start.QuadPart) * 1000000 / ticksPerSecond;
    }
    return woken;
  };
  const LONGLONG spinTicks = ticksPerSecond * patience.spinMicroseconds / 1000000;
  const LONGLONG yieldTicks = ticksPerSecond * patience.yieldMicroseconds / 1000000;
  for (unsigned int i = 0;; ++i) {
    if (ready()) {
      return done(Woken::Ready);
    }
    if ((i & 63u) != 63u) {
      YieldProcessor();
      continue;
    }
    QueryPerformanceCounter(&now);
    const LONGLONG waited = now.QuadPart - start.QuadPart;
    if (waited > yieldTicks) {
      break;
    }
    if (waited > spinTicks) {
      SwitchToThread();
    }
  }
  std::atomic_ref<std::uint32_t> waiting = MailboxWord(area, waitingOffset);
  for (;;) {
    waiting.store(1);
    if (ready()) {
      waiting.store(0); // an event set meanwhile only wakes a later wait early
      return done(Woken::Ready);
    }
    HANDLE handles[2] = {event, other};
    const DWORD woken = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 + 1) {
      return Woken::Other;
    }
    if (woken != WAIT_OBJECT_0) {
      return Woken::Failed;
    }
  }
}

// Publishes `sequence` in the word at `sequenceOffset` and wakes the other
// side if it sleeps.
inline void PublishMailbox(std::uint8_t* area, std::size_t sequenceOffset,
                           std::size_t peerWaitingOffset, HANDLE peerEvent,
                           std::uint32_t sequence) {
  MailboxWord(area, sequenceOffset).store(sequence);
  if (MailboxWord(area, peerWaitingOffset).exchange(0) != 0) {
    SetEvent(peerEvent);
  }
}

} // namespace oxabridge
