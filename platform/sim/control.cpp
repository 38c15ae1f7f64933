// The control interface for tests, benchmarks and tools (sim_control.h).
#include "platform/sim/firmware.h"
#include "platform/sim/replay.h"
#include "platform/sim/sim_internal.h"

#include <chrono>

namespace oxasim {

using detail::Card;
using detail::Clock;
using detail::Lock;
using detail::S;
using detail::State;

namespace {

// The card of that number, attached or not; null for a number never given.
Card* CardAt(State& s, int card) {
  // Card numbers are indexes into s.cards. RemoveCard only clears the attached flag and leaves the
  // entry in place, so a removed card is still found here and later cards keep their numbers.
  if (card < 0 || static_cast<std::size_t>(card) >= s.cards.size()) {
    return nullptr;
  }
  return s.cards[static_cast<std::size_t>(card)].get();
}

// Runs f on the card with the simulator's mutex held. An unknown number is ignored without a
// report. f should use the detail functions, since the public ones in this namespace take the same
// lock again. The two notifications come after f so that they act on the changed card.
template <typename F> void WithCard(int card, F&& f) {
  State& s = S();
  Lock lock(s.mutex);
  if (Card* c = CardAt(s, card)) {
    f(*c);
    detail::CardsChanged(s); // presence or attachment may have changed
    detail::WakeCard(*c);
  }
}

} // namespace

// The switch has no default, so a compiler can warn when a new Op lacks a name. A value outside
// the enumeration gives "?".
const char* OpName(Op op) {
  switch (op) {
  case Op::SetupDiGetClassDevsA:
    return "SetupDiGetClassDevsA";
  case Op::SetupDiEnumDeviceInterfaces:
    return "SetupDiEnumDeviceInterfaces";
  case Op::SetupDiGetDeviceInterfaceDetailA:
    return "SetupDiGetDeviceInterfaceDetailA";
  case Op::SetupDiDestroyDeviceInfoList:
    return "SetupDiDestroyDeviceInfoList";
  case Op::CreateFileA:
    return "CreateFileA";
  case Op::CloseHandle:
    return "CloseHandle";
  case Op::ReadFile:
    return "ReadFile";
  case Op::WriteFile:
    return "WriteFile";
  case Op::DeviceIoControl:
    return "DeviceIoControl";
  case Op::CancelSynchronousIo:
    return "CancelSynchronousIo";
  case Op::CreateEventA:
    return "CreateEventA";
  case Op::SetEvent:
    return "SetEvent";
  case Op::WaitForSingleObject:
    return "WaitForSingleObject";
  case Op::CreateThread:
    return "CreateThread";
  case Op::SetThreadPriority:
    return "SetThreadPriority";
  case Op::ExitThread:
    return "ExitThread";
  case Op::Sleep:
    return "Sleep";
  case Op::MessageBoxA:
    return "MessageBoxA";
  }
  return "?";
}

void Reset() {
  State& s = S();
  Lock lock(s.mutex);
  detail::ResetLocked(s);
}

// Both steps run under one lock, so no other thread can see the state between the reset and the
// environment's settings.
void ResetToDefault() {
  State& s = S();
  Lock lock(s.mutex);
  detail::ResetLocked(s);
  detail::ApplyEnvironmentLocked(s);
}

bool StartReplay(const std::string& path, bool recordedTiming, const CardConfig& base) {
  State& s = S();
  Lock lock(s.mutex);
  return detail::StartReplayLocked(s, path, recordedTiming, base);
}

bool ReplayDiverged() {
  State& s = S();
  Lock lock(s.mutex);
  return detail::ReplayDivergedLocked(s);
}

int AttachCard(const CardConfig& config) {
  State& s = S();
  Lock lock(s.mutex);
  return detail::AttachLocked(s, config);
}

// The card keeps its number and its config, so CardPath still returns its path afterwards.
void RemoveCard(int card) {
  WithCard(card, [](Card& c) { c.attached = false; });
}

void SetPresent(int card, bool present) {
  WithCard(card, [&](Card& c) { c.config.present = present; });
}

void SetOpenable(int card, bool openable) {
  WithCard(card, [&](Card& c) { c.config.openable = openable; });
}

void SetIdentity(int card, std::uint8_t identity) {
  WithCard(card, [&](Card& c) { c.config.identity = identity; });
}

void SetModelReply(int card, const Bytes& reply) {
  WithCard(card, [&](Card& c) { c.config.modelReply = reply; });
}

void SetCalibrationReply(int card, const Bytes& reply) {
  WithCard(card, [&](Card& c) { c.config.calibrationReply = reply; });
}

void SetPaced(int card, bool paced) {
  WithCard(card, [&](Card& c) {
    // Must come before the change, so that the time elapsed up to now is accounted for under the
    // old pacing.
    detail::Advance(c, Clock::now());
    c.config.paced = paced;
  });
}

void SetWaveform(int card, Waveform waveform) {
  WithCard(card, [&](Card& c) { c.config.waveform = waveform; });
}

std::string CardPath(int card) {
  State& s = S();
  Lock lock(s.mutex);
  const Card* c = CardAt(s, card);
  return c != nullptr ? c->config.path : std::string();
}

// An unknown number gives a default CardState, not an error.
CardState GetCardState(int card) {
  State& s = S();
  Lock lock(s.mutex);
  Card* c = CardAt(s, card);
  return c != nullptr ? detail::Snapshot(*c, Clock::now()) : CardState{};
}

void SendStatus(int card, std::uint8_t status, std::uint8_t second) {
  WithCard(card, [&](Card& c) { detail::SendStatusByCard(c, status, second, Clock::now()); });
}

void ScheduleStatus(int card, std::uint8_t status, std::uint32_t afterRequests) {
  WithCard(card, [&](Card& c) {
    if (afterRequests == 0) {
      detail::QueuePacket(c, Bytes{status, 0}, true);
    } else {
      // The due point is an absolute count of served requests: with 10 served and afterRequests 3,
      // the entry is stored with 13.
      c.scheduled.push_back({status, 0, c.served + afterRequests});
    }
  });
}

void SendReply(int card, const Bytes& packet) {
  WithCard(card, [&](Card& c) { detail::QueuePacket(c, packet, false); });
}

// Computed from the card's waveform and settings at the time of the call, so a change to either
// also changes the answer for earlier sequence numbers. An unknown card gives 0, which can also be
// a real sample value.
std::uint16_t ExpectedSample(int card, std::uint64_t sequence) {
  State& s = S();
  Lock lock(s.mutex);
  const Card* c = CardAt(s, card);
  if (c == nullptr) {
    return 0;
  }
  return ExpectedSample(c->config.waveform, c->settings, sequence);
}

void InjectFault(const Fault& fault) {
  State& s = S();
  Lock lock(s.mutex);
  s.faults.push_back(fault);
  // Called after each change to the faults or to the logging switch, with the lock still held, so
  // that the lock-free wait state follows both.
  detail::UpdateLockFreeWaits(s);
}

void ClearFaults() {
  State& s = S();
  Lock lock(s.mutex);
  s.faults.clear();
  detail::UpdateLockFreeWaits(s);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<Call> CallLog() {
  State& s = S();
  Lock lock(s.mutex);
  return std::vector<Call>(s.log.begin(), s.log.end());
}

void ClearCallLog() {
  State& s = S();
  Lock lock(s.mutex);
  s.log.clear();
  // The byte count belongs to the log's contents and has to be cleared with them.
  s.logDataBytes = 0;
}

void SetCallLogging(bool on) {
  State& s = S();
  Lock lock(s.mutex);
  s.logging = on;
  detail::UpdateLockFreeWaits(s);
}

void SetCallLogBlockData(bool on) {
  State& s = S();
  Lock lock(s.mutex);
  s.logBlocks = on;
}

std::size_t CountCalls(Op op, std::string_view targetSuffix) {
  State& s = S();
  Lock lock(s.mutex);
  std::size_t n = 0;
  for (const Call& call : s.log) {
    // The size test must come first: without it the unsigned subtraction would wrap for a target
    // shorter than the suffix, and substr would throw. A target of 10 characters and a suffix of 3
    // compares from position 7. An empty suffix matches every target.
    if (call.op == op && call.target.size() >= targetSuffix.size() &&
        std::string_view(call.target).substr(call.target.size() - targetSuffix.size()) ==
            targetSuffix) {
      ++n;
    }
  }
  return n;
}

HandleCounts OpenHandles() {
  State& s = S();
  Lock lock(s.mutex);
  HandleCounts counts;
  for (const std::shared_ptr<detail::Object>& object : s.slots) {
    // Slots can be empty, and those count as no handle.
    if (!object) {
      continue;
    }
    switch (object->kind) {
    case detail::Kind::File:
      ++counts.files;
      break;
    case detail::Kind::Event:
      ++counts.events;
      break;
    case detail::Kind::Thread:
      ++counts.threads;
      break;
    case detail::Kind::DevInfoSet:
      ++counts.setupSets;
      break;
    }
  }
  return counts;
}

int LiveThreads() {
  State& s = S();
  Lock lock(s.mutex);
  return s.liveThreads;
}

// The wait releases the mutex while it sleeps, so threads can end meanwhile. On a timeout the
// result is the condition's value at that moment, and a timeout of 0 is a plain poll.
bool WaitForThreadsToEnd(DWORD timeoutMs) {
  State& s = S();
  Lock lock(s.mutex);
  auto ended = [&] { return s.liveThreads == 0; };
  // INFINITE needs its own branch: taken as milliseconds it would be 4294967295, a finite wait of
  // about 49.7 days.
  if (timeoutMs == INFINITE) {
    s.control.wait(lock, ended);
    return true;
  }
  return s.control.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

int BlockedReads() {
  State& s = S();
  Lock lock(s.mutex);
  return static_cast<int>(s.pendingReads.size());
}

// Waits for at least count pending reads, so a count of 0 succeeds at once. It sleeps on
// s.control, like WaitForThreadsToEnd, so code that adds a pending read must notify that
// condition.
bool WaitForBlockedReads(int count, DWORD timeoutMs) {
  State& s = S();
  Lock lock(s.mutex);
  auto blocked = [&] { return static_cast<int>(s.pendingReads.size()) >= count; };
  if (timeoutMs == INFINITE) {
    s.control.wait(lock, blocked);
    return true;
  }
  return s.control.wait_for(lock, std::chrono::milliseconds(timeoutMs), blocked);
}

int InvalidHandleUses() {
  State& s = S();
  Lock lock(s.mutex);
  return s.invalidUses;
}

int NullHandleUses() {
  State& s = S();
  Lock lock(s.mutex);
  return s.nullUses;
}

} // namespace oxasim

namespace oxasim::detail {

// The caller must hold s.mutex. The number is the size of s.cards before the card is appended, so
// the first card in an empty list gets 0.
int AttachLocked(State& s, const CardConfig& config) {
  auto card = std::make_shared<Card>();
  card->number = static_cast<int>(s.cards.size());
  card->config = config;
  // A config without a path gets one containing the card number, which keeps default paths
  // distinct: card 2 has "oxasim2" in its path.
  if (card->config.path.empty()) {
    card->config.path = "\\\\?\\usb#vid_fff0&pid_0a0d#oxasim" + std::to_string(card->number) +
                        "#{77f49320-16ef-11d2-ad51-006097b514dd}";
  }
  card->settings.model = config.model;
  s.cards.push_back(card);
  // The key is lowercased so that lookup can ignore case, as Windows does for device paths. Each
  // key holds a list, so cards attached with the same path are kept side by side in order of
  // attachment.
  s.cardsByPath[LowerAscii(card->config.path)].push_back(card);
  CardsChanged(s);
  return card->number;
}

} // namespace oxasim::detail
