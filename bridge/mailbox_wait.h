// Waiting on the mailbox of the shared area (protocol.h), for both sides.
// A call's request and reply cost no system call when the other side answers
// within the spin (a block read in a loop): each side spins up to
// kMailboxSpinMicroseconds, then sleeps on its event.
#pragma once

#include "bridge/protocol.h"

#include <windows.h>

namespace oxabridge {

constexpr LONGLONG kMailboxSpinMicroseconds = 200;

enum class Woken { Ready, Other, Failed };

// Returns Ready once ready() holds, Other when `other` (the peer process or
// a closed pipe) is signalled first, Failed when the wait fails.
template <typename Ready>
Woken AwaitMailbox(std::uint8_t* area, std::size_t waitingOffset, HANDLE event, HANDLE other,
                   Ready ready) {
  static const LONGLONG ticksPerSecond = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
  }();
  LARGE_INTEGER start, now;
  QueryPerformanceCounter(&start);
  const LONGLONG limit = ticksPerSecond * kMailboxSpinMicroseconds / 1000000;
  for (unsigned int i = 0;; ++i) {
    if (ready()) {
      return Woken::Ready;
    }
    YieldProcessor();
    if ((i & 63u) == 63u) {
      QueryPerformanceCounter(&now);
      if (now.QuadPart - start.QuadPart > limit) {
        break;
      }
    }
  }
  std::atomic_ref<std::uint32_t> waiting = MailboxWord(area, waitingOffset);
  for (;;) {
    waiting.store(1);
    if (ready()) {
      waiting.store(0); // an event set meanwhile only wakes a later wait early
      return Woken::Ready;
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
