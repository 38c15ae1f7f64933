// Waiting on the mailbox of the shared area (protocol.h), for both sides.
// A call's request and reply cost no system call when the other side answers
// soon: each side first spins for a short while, then sleeps on its event.
#pragma once

#include "bridge/protocol.h"

#include <cstdlib>
#include <windows.h>

namespace oxabridge {

// How long each side spins for the other before it sleeps on its event
// (a wake-up through the event costs tens of microseconds, more under load).
//
// The bridge waiting for the next call: a caller reading in a loop comes back
// within microseconds (its copy of the last block), or, when it had to be
// woken for its reply, once its wake-up is through.
constexpr LONGLONG kBridgeSpinMicroseconds = 50;
constexpr LONGLONG kBridgeSpinAfterWakeMicroseconds = 200;
// The client waiting for its reply spins only as long as a fast answer is
// likely: up to kClientFastReplyMicroseconds while most recent replies came
// that fast (commands, blocks of the unpaced simulated card, blocks that a
// paced card had already), otherwise kClientSpinMicroseconds, and then it
// sleeps, as a 32-bit process does (blocks that the card is still acquiring
// take a millisecond or more). Each fast reply adds one to a score of at most
// kClientFastScoreMax, each slower one takes three away: now and then a slow
// reply (the bridge preempted) leaves the long spin on, a paced card's
// replies, of which at most every other one comes fast, do not turn it on
// (under load, 1 ms blocks can: the two wake-ups eat into the millisecond).
constexpr LONGLONG kClientSpinMicroseconds = 20;
constexpr LONGLONG kClientFastReplyMicroseconds = 750;
constexpr unsigned int kClientFastScoreToSpin = 4;
constexpr unsigned int kClientFastScoreMax = 8;

// How long the client spins for a reply: not at all (beyond the first
// looks) for a block read after one that waited for the card (CardBound: a
// paced card's next block takes as long, and is slept for as in a 32-bit
// process), unless most recent replies came fast.
inline LONGLONG ReplySpinMicroseconds(unsigned int fastScore, bool afterCardBoundBlock) {
  if (fastScore >= kClientFastScoreToSpin) {
    return kClientFastReplyMicroseconds;
  }
  return afterCardBoundBlock ? 0 : kClientSpinMicroseconds;
}

inline unsigned int NextFastScore(unsigned int score, LONGLONG waitedUs) {
  if (waitedUs <= kClientFastReplyMicroseconds) {
    return score < kClientFastScoreMax ? score + 1 : score;
  }
  return score > 3 ? score - 3 : 0;
}

// Looks at the mailbox before a wait reads the clock (some 2 us). More of
// them made fast calls slower here, not faster (256: GetData(1) 1.22x, on a
// virtual machine, which may take the processor from a long run of pauses).
constexpr int kQuickLooks = 64;

enum class Woken { Ready, Other, Failed };

// Returns Ready once ready() holds, Other when `other` (the peer process or
// a closed pipe) is signalled first, Failed when the wait fails. `waitedUs`,
// when given, receives roughly how long a Ready wait took, in microseconds
// (0 for one that ended before the clock was read).
template <typename Ready>
Woken AwaitMailbox(std::uint8_t* area, std::size_t waitingOffset, HANDLE event, HANDLE other,
                   LONGLONG spinMicroseconds, Ready ready, LONGLONG* waitedUs = nullptr) {
  // A fast answer needs no clock: under Wine a read of it costs some 150 ns.
  for (int i = 0; i < kQuickLooks; ++i) {
    if (ready()) {
      if (waitedUs != nullptr) {
        *waitedUs = 0;
      }
      return Woken::Ready;
    }
    YieldProcessor();
  }
  static const LONGLONG ticksPerSecond = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
  }();
  const LONGLONG spinTicks = ticksPerSecond * spinMicroseconds / 1000000;
  LARGE_INTEGER start, now;
  QueryPerformanceCounter(&start);
  now = start;
  // A spin's answer is timed by the spin's last look at the clock, at most
  // 64 looks before it: near enough, and no clock read on the way out.
  auto done = [&](bool readClock) {
    if (waitedUs != nullptr) {
      if (readClock) {
        QueryPerformanceCounter(&now);
      }
      *waitedUs = (now.QuadPart - start.QuadPart) * 1000000 / ticksPerSecond;
    }
    return Woken::Ready;
  };
  for (unsigned int i = 0; spinTicks > 0; ++i) {
    if (ready()) {
      return done(false);
    }
    if ((i & 63u) == 63u) {
      QueryPerformanceCounter(&now);
      if (now.QuadPart - start.QuadPart > spinTicks) {
        break;
      }
    }
    YieldProcessor();
  }
  std::atomic_ref<std::uint32_t> waiting = MailboxWord(area, waitingOffset);
  for (;;) {
    waiting.store(1);
    if (ready()) {
      waiting.store(0); // an event set meanwhile only wakes a later wait early
      return done(true);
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

// Wakes the other side if it sleeps, after a (sequentially consistent) store
// of what it waits for. True when it had to be woken.
inline bool WakeIfWaiting(std::uint8_t* area, std::size_t peerWaitingOffset, HANDLE peerEvent) {
  // Read first: a store to the word would take its line from the peer.
  std::atomic_ref<std::uint32_t> waiting = MailboxWord(area, peerWaitingOffset);
  if (waiting.load() != 0 && waiting.exchange(0) != 0) {
    SetEvent(peerEvent);
    return true;
  }
  return false;
}

// Publishes `sequence` in the word at `sequenceOffset` and wakes the other
// side if it sleeps. True when it had to be woken.
inline bool PublishMailbox(std::uint8_t* area, std::size_t sequenceOffset,
                           std::size_t peerWaitingOffset, HANDLE peerEvent,
                           std::uint32_t sequence) {
  MailboxWord(area, sequenceOffset).store(sequence);
  return WakeIfWaiting(area, peerWaitingOffset, peerEvent);
}

} // namespace oxabridge
