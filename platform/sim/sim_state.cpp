// The simulator's state, its handle table, faults and call log.
#include "platform/sim/firmware.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/replay.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace oxasim::detail {

// Keeps the simulator's one State and the helpers that other calls use on it: handles are slots in
// a table, faults are a list scanned in order, and finished calls go into a bounded log. S()
// builds the State on first use, and apart from the per-thread last error, the helpers expect
// State::mutex to be held already. A call typically resolves its handle with FindHandle, asks
// TakeFault whether it must fail, then ends in FailCall or SucceedCall, which record it. Changes
// to handles, faults or logging must also reach gWaitMirror, because some waits read only that.
const GUID kCardInterfaceGuid = {
    0x77F49320u, 0x16EFu, 0x11D2u, {0xADu, 0x51u, 0x00u, 0x60u, 0x97u, 0xB5u, 0x14u, 0xDDu}};

bool IsCardGuid(const GUID* guid) {
  return guid != nullptr && std::memcmp(guid, &kCardInterfaceGuid, sizeof(GUID)) == 0;
}

namespace {

thread_local DWORD tLastError = 0;

// Runs inside the initialisation of the static in S(), so no other thread can have the State yet
// and no lock is taken. Nothing called from here may use S(), which would re-enter that
// initialisation.
State* MakeState() {
  auto* s = new State(); // never destroyed: detached threads may outlive main()
  ResetLocked(*s);
  ApplyEnvironmentLocked(*s);
  return s;
}

} // namespace

void ApplyEnvironmentLocked(State& s) {
  const std::optional<EnvCard>& env = EnvironmentCard();
  s.messages.print = env.has_value() && env->printMessages;
  // If the replay does not start, control falls through and the variable's own attach setting
  // decides.
  if (env.has_value() && !env->replay.empty() &&
      StartReplayLocked(s, env->replay, env->replayRecordedTiming, env->config)) {
    return; // the trace says whether there is a card
  }
  if (!env.has_value()) {
    AttachLocked(s, CardConfig{});
  } else if (env->attach) {
    AttachLocked(s, env->config);
  }
}

// Constant-initialised, so a wait may read it before the State exists: lockFree is then false and
// the wait takes the locked path, which creates the State.
constinit WaitMirror gWaitMirror;

State& S() {
  static State* const state = MakeState();
  return *state;
}

ThreadObject::~ThreadObject() {
#if defined(_WIN32)
  if (native != nullptr) {
    ::CloseHandle(native);
  }
#else
  // Destroying a std::thread that is still joinable would terminate the process.
  if (runner.joinable()) {
    runner.detach(); // never waited for: it ends on its own
  }
#endif
}

void SetError(DWORD error) {
  tLastError = error;
}

const char* EndpointName(Endpoint endpoint) {
  switch (endpoint) {
  case Endpoint::Channel:
    return "channel";
  case Endpoint::Reply:
    return "PIPE00";
  case Endpoint::Command:
    return "PIPE01";
  case Endpoint::Data:
    return "PIPE02";
  }
  return "channel";
}

HANDLE AddHandle(State& s, std::shared_ptr<Object> object) {
  std::size_t slot;
  if (!s.freeSlots.empty()) {
    slot = s.freeSlots.back();
    s.freeSlots.pop_back();
    s.slots[slot] = std::move(object);
  } else {
    slot = s.slots.size();
    s.slots.push_back(std::move(object));
  }
  // Slot 0 gives 4 and slot 2 gives 12; SlotBits undoes this.
  return reinterpret_cast<HANDLE>((static_cast<std::uintptr_t>(slot) + 1u) * kHandleStep);
}

namespace {

std::optional<std::size_t> SlotOf(const State& s, HANDLE h) {
  const std::optional<std::size_t> slot = SlotBits(h);
  // An empty slot counts as not open, so a closed handle is rejected until its slot is reused.
  if (!slot || *slot >= s.slots.size() || !s.slots[*slot]) {
    return std::nullopt;
  }
  return slot;
}

} // namespace

std::shared_ptr<Object> FindHandle(State& s, HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    ++s.nullUses;
    return nullptr;
  }
  const std::optional<std::size_t> slot = SlotOf(s, h);
  if (!slot) {
    ++s.invalidUses;
    return nullptr;
  }
  return s.slots[*slot];
}

void MirrorSignalled(State& /*lock held*/, HANDLE h) {
  if (const std::size_t slot = MirroredSlot(h); slot < kMirroredSlots) {
    // The release store pairs with the acquire load in WaitForSingleObject. Slots from
    // kMirroredSlots up are skipped, and their waits take the lock.
    gWaitMirror.signalledForever[slot].store(true, std::memory_order_release);
  }
}

void UpdateLockFreeWaits(State& s) {
  // Must be called after each change to the logging flag or the fault list; a stale true would let
  // waits pass unrecorded or miss a fault.
  gWaitMirror.lockFree.store(!s.logging && s.faults.empty(), std::memory_order_release);
}

Object* PeekHandle(State& s, HANDLE h) {
  const std::optional<std::size_t> slot = SlotOf(s, h);
  return slot ? s.slots[*slot].get() : nullptr;
}

void RemoveHandle(State& s, HANDLE h) {
  const std::optional<std::size_t> slot = SlotOf(s, h);
  if (slot) {
    s.slots[*slot].reset();
    s.freeSlots.push_back(*slot);
    if (*slot < kMirroredSlots) {
      // Cleared before the lock is released, or the next object put in this slot would inherit the
      // signalled mark.
      gWaitMirror.signalledForever[*slot].store(false, std::memory_order_release);
    }
  }
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

std::shared_ptr<Card> FindCardByPath(State& s, std::string_view path) {
  const auto found = s.cardsByPath.find(LowerAscii(path));
  if (found == s.cardsByPath.end()) {
    return nullptr;
  }
  // Several cards may share one path; the first that is attached and present wins.
  for (const std::shared_ptr<Card>& card : found->second) {
    if (card->attached && card->config.present) {
      return card;
    }
  }
  return nullptr;
}

void CardsChanged(State& s) {
  // Only the cached pointers are dropped: a device set that already holds a listing keeps its
  // snapshot.
  s.listedPresent.reset();
  s.listedAll.reset();
  // Removed cards leave the path index, so that it holds only what can open.
  for (auto it = s.cardsByPath.begin(); it != s.cardsByPath.end();) {
    std::erase_if(it->second, [](const std::shared_ptr<Card>& card) { return !card->attached; });
    it = it->second.empty() ? s.cardsByPath.erase(it) : std::next(it);
  }
}

void WakeCard(Card& card) {
  card.replyChanged.notify_all();
  card.dataChanged.notify_all();
}

bool IequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool EndsWithIcase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         IequalsAscii(text.substr(text.size() - suffix.size()), suffix);
}

Target FileTarget(const FileObject& file) {
  return Target{EndpointName(file.endpoint), file.path};
}

Target PathTarget(std::string_view path) {
  constexpr std::string_view kPipes[] = {"\\PIPE00", "\\PIPE01", "\\PIPE02"};
  for (const std::string_view pipe : kPipes) {
    if (EndsWithIcase(path, pipe)) {
      // Drops the leading backslash, leaving "PIPE00" and the like, as EndpointName spells them;
      // the view points into a literal, so it outlives the call.
      return Target{pipe.substr(1), path};
    }
  }
  return Target{"channel", path};
}

Target ObjectTarget(const Object& object) {
  switch (object.kind) {
  case Kind::File:
    return FileTarget(static_cast<const FileObject&>(object));
  case Kind::Event:
    return Target{"event", "event"};
  case Kind::Thread:
    return Target{"thread", "thread"};
  case Kind::DevInfoSet:
    break;
  }
  return Target{"", ""};
}

std::optional<DWORD> TakeFault(State& s, Op op, const Target& target, std::optional<DWORD> code,
                               std::optional<DWORD> index) {
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    Fault& f = *it;
    if (f.op != op) {
      continue;
    }
    if (!f.target.empty() && f.target != target.category && f.target != target.path) {
      continue;
    }
    // A fault that names a code never matches a call that supplies none; the index works likewise.
    if (f.code && (!code || *f.code != *code)) {
      continue;
    }
    if (f.index && (!index || *f.index != *index)) {
      continue;
    }
    if (f.thread && *f.thread != std::this_thread::get_id()) {
      continue;
    }
    if (f.times == 0) {
      continue;
    }
    // Skips are used up only by calls that pass every filter above. With skip 2 and times 1, two
    // matching calls go by, the third fails and the fault is removed. A skipped call may still hit
    // a later fault in the list.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    const DWORD error = f.error;
    // A negative times is never counted down, so such a fault stays armed.
    if (f.times > 0 && --f.times == 0) {
      s.faults.erase(it);
      UpdateLockFreeWaits(s);
    }
    return error;
  }
  return std::nullopt;
}

Call NewCall(Op op) {
  Call call;
  call.op = op;
  call.thread = std::this_thread::get_id();
  return call;
}

void Record(State& s, Call&& call) {
  if (!s.logging) {
    return;
  }

  // The sizes must be added before the move empties the call.
  s.logDataBytes += call.data.size() + call.packet.size();
  s.log.push_back(std::move(call));
  // The newest call is kept even if its data alone exceeds the byte limit.
  while (s.log.size() > kLogMaxCalls || (s.logDataBytes > kLogMaxDataBytes && s.log.size() > 1)) {
    s.logDataBytes -= s.log.front().data.size() + s.log.front().packet.size();
    s.log.pop_front();
  }
}

// The call is moved into the log here, so callers set fields such as result beforehand and must
// not read them afterwards.
BOOL FailCall(State& s, Call& call, DWORD error) {
  call.ok = false;
  call.error = error;
  SetError(error);
  Record(s, std::move(call));
  return FALSE;
}

// Leaves the thread's last error as it was.
BOOL SucceedCall(State& s, Call& call) {
  call.ok = true;
  Record(s, std::move(call));
  return TRUE;
}

// Live threads and pending reads are not cleared, since running threads still count themselves out
// and remove their own entries. The logging switch also keeps its value; only the entries go.
void ResetLocked(State& s) {
  EndReplayLocked(s);
  for (const std::shared_ptr<Card>& card : s.cards) {
    // Set before the wake, so that a woken read finds the card detached.
    card->attached = false; // blocked reads on its handles fail
    WakeCard(*card);
  }
  // Has to precede slots.clear(), as the table's size bounds the loop.
  for (std::size_t slot = 0; slot < s.slots.size() && slot < kMirroredSlots; ++slot) {
    gWaitMirror.signalledForever[slot].store(false, std::memory_order_release);
  }
  s.cards.clear();
  s.cardsByPath.clear();
  CardsChanged(s);
  s.slots.clear();
  s.freeSlots.clear();
  s.invalidUses = 0;
  s.nullUses = 0;
  s.faults.clear();
  UpdateLockFreeWaits(s);
  s.log.clear();
  s.logDataBytes = 0;
  s.messages.texts.clear();
  s.messages.blocking = false;
  s.messages.showing.clear(); // releases every box that waits
  s.messages.dismissed.notify_all();
  s.control.notify_all();
}

} // namespace oxasim::detail

namespace platform {

// Needs no lock: the value is thread-local and starts at 0 in each thread.
DWORD GetLastError() {
  return oxasim::detail::tLastError;
}

} // namespace platform
