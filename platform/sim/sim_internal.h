// Inside the simulated platform: its one state object, the handle table, the
// fault list and the call log. Only platform/sim/*.cpp include this.
#pragma once

#if defined(_WIN32) && !defined(NOMINMAX)
#define NOMINMAX
#endif

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/sim/sim_control.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace oxasim::detail {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

struct Card; // firmware.h

// What a file handle is bound to: the interface path itself or one of its pipes.
enum class Endpoint { Channel, Reply, Command, Data };
// "channel", "PIPE00", "PIPE01", "PIPE02".
const char* EndpointName(Endpoint endpoint);

enum class Kind { File, Event, Thread, DevInfoSet };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct FileObject final : Object {
  FileObject() : Object(Kind::File) {}
  std::shared_ptr<Card> card;
  Endpoint endpoint = Endpoint::Channel;
  std::string path; // as opened
};

struct EventObject final : Object {
  EventObject() : Object(Kind::Event) {}
  bool manualReset = true;
  bool signalled = false;
  std::condition_variable changed; // its waiters only
};

struct ThreadObject final : Object {
  ThreadObject() : Object(Kind::Thread) {}
  ~ThreadObject() override;
  ThreadObject(const ThreadObject&) = delete;
  ThreadObject& operator=(const ThreadObject&) = delete;
  std::thread::id id;
  bool finished = false; // the routine has returned (or called ExitThread)
  int priority = 0;
  DWORD exitCode = 0;
  std::condition_variable ended; // its waiters only
  // The handle is signalled only once the thread has left this module's code,
  // so that a waiter may unload the module at once.
#if defined(_WIN32)
  HANDLE native = nullptr; // the real thread; Windows signals it
#else
  std::thread runner;   // joined by the first wait that finds the routine returned
  bool joining = false; // a waiter is joining it
  bool gone = false;    // joined: signalled
#endif
};

struct DevInfoSetObject final : Object {
  DevInfoSetObject() : Object(Kind::DevInfoSet) {}
  struct Entry {
    std::string path;
    int card = -1;
  };
  using Entries = std::vector<Entry>;
  // The listing taken by SetupDiGetClassDevsA; shared, as it changes only
  // when cards come, go or change presence.
  std::shared_ptr<const Entries> entries;
};

// A ReadFile blocked in the simulator, keyed by its thread; CancelSynchronousIo
// marks it and wakes it through `wake`.
struct PendingRead {
  bool cancelled = false;
  std::condition_variable* wake = nullptr;
  const Object* file = nullptr; // the file object read from
};

// Texts kept for Messages(): the most recent ones only.
inline constexpr std::size_t kMaxMessagesKept = 1024;

struct MessageState {
  std::deque<std::string> texts;
  bool blocking = false;
  bool quiet = false;
  bool print = false; // Windows: print instead of showing the real box (OXAUSB_SIM_CARD)
  std::deque<std::uint64_t> showing; // boxes waiting for DismissMessageBox, oldest first
  std::uint64_t next = 1;
  std::condition_variable dismissed; // boxes waiting for DismissMessageBox
};

// Handle values are (slot + 1) * 4: never 0, never INVALID_HANDLE_VALUE.
inline constexpr std::uintptr_t kHandleStep = 4;

// Handle slots whose state is mirrored for waits that take no lock.
inline constexpr std::size_t kMirroredSlots = 4096;

inline std::uintptr_t HandleBits(HANDLE h) {
  return reinterpret_cast<std::uintptr_t>(h);
}

// The slot that a handle value names, whether open or not; none for a value
// that no handle has.
inline std::optional<std::size_t> SlotBits(HANDLE h) {
  const std::uintptr_t bits = HandleBits(h);
  if (bits == 0 || bits % kHandleStep != 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(bits / kHandleStep - 1u);
}

// The mirrored slot of a handle value, or kMirroredSlots when it has none.
inline std::size_t MirroredSlot(HANDLE h) {
  const std::optional<std::size_t> slot = SlotBits(h);
  return slot && *slot < kMirroredSlots ? *slot : kMirroredSlots;
}

// What a wait needs in order to pass without the lock, written under
// State::mutex and read without it. It lives in static storage, apart from
// State: right after a block has been copied, little else is left in the data
// cache, and the check is then two independent loads instead of a chain of
// misses through S() and the State.
struct alignas(64) WaitMirror {
  // No call needs recording and no fault can match (false until the State exists).
  std::atomic<bool> lockFree{false};
  // Slots that hold a signalled manual-reset event: nothing resets one, so a
  // wait on it passes until the handle is closed.
  std::atomic<bool> signalledForever[kMirroredSlots]{};
};
extern constinit WaitMirror gWaitMirror;

struct Replay; // replay.cpp

struct State {
  std::mutex mutex;
  // Each blocked call waits on the condition variable of what it waits for
  // (a card's pipe, an event, a thread, a message box), all under `mutex`.
  // This one wakes the test-facing waits: a thread ended, a read blocked, a
  // box shown.
  std::condition_variable control;

  std::vector<std::shared_ptr<Object>> slots; // handle table; null: free slot
  std::vector<std::size_t> freeSlots;         // reused last-freed first, as Windows does
  int invalidUses = 0;
  int nullUses = 0;

  std::vector<std::shared_ptr<Card>> cards; // by card number
  // Attached cards by their path in lower case, in card-number order.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Card>>> cardsByPath;
  // The listings of SetupDiGetClassDevsA (present cards; all cards), made
  // again only after a change.
  std::shared_ptr<const DevInfoSetObject::Entries> listedPresent, listedAll;
  std::vector<Fault> faults;
  bool logging = false;         // the call log records (tests turn it on)
  bool logBlocks = false;       // ...with the bytes read from PIPE02
  std::deque<Call> log;         // the most recent calls, within the limits below
  std::size_t logDataBytes = 0; // bytes held in the log's `data` and `packet` fields

  int liveThreads = 0;
  std::map<std::thread::id, PendingRead*> pendingReads;

  MessageState messages;
  std::shared_ptr<Replay> replay; // a trace being replayed (replay.h)
};

// The simulator's state: made at first use (which applies ResetToDefault) and
// never destroyed, so that detached simulated threads may still use it while
// the process exits.
State& S();

// The blocked read of this thread, visible to CancelSynchronousIo while it
// waits on `wake`.
class PendingScope {
public:
  PendingScope(State& s, std::condition_variable& wake, const Object& file) : s_(s) {
    read_.wake = &wake;
    read_.file = &file;
    s_.pendingReads[std::this_thread::get_id()] = &read_;
    s_.control.notify_all();
  }
  ~PendingScope() { s_.pendingReads.erase(std::this_thread::get_id()); }
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;
  bool cancelled() const { return read_.cancelled; }

private:
  State& s_;
  PendingRead read_;
};

// Resets `s` (lock held): no card, no fault, no log, no handle, no message.
void ResetLocked(State& s);
// The cards' listings must be made again (lock held): a card came, went or
// changed presence.
void CardsChanged(State& s);
// Wakes every call blocked on the card (lock held).
void WakeCard(Card& card);
// The card of an interface path (any ASCII case), attached and present; null if none.
std::shared_ptr<Card> FindCardByPath(State& s, std::string_view path);
std::string LowerAscii(std::string_view text);
// Attaches a card (lock held); returns its number.
int AttachLocked(State& s, const CardConfig& config);
// What OXAUSB_SIM_CARD asks for (lock held, after a reset): the card it
// describes, or the replay of a trace.
void ApplyEnvironmentLocked(State& s);
// The parsed OXAUSB_SIM_CARD, read once.
const std::optional<EnvCard>& EnvironmentCard();

// Per-thread last error, as GetLastError reports it.
void SetError(DWORD error);

// Handle table (lock held).
HANDLE AddHandle(State& s, std::shared_ptr<Object> object);
// The open object behind `h`, or null; a handle that is not open is counted
// (null and INVALID_HANDLE_VALUE as null uses, anything else as an invalid use).
std::shared_ptr<Object> FindHandle(State& s, HANDLE h);
// The open object behind `h`, or null, without counting a misuse and without
// a reference (lock held; valid while it is held).
Object* PeekHandle(State& s, HANDLE h);
// Marks the handle's slot as a signalled manual-reset event (lock held).
void MirrorSignalled(State& s, HANDLE h);
// After a change of the log or the faults (lock held).
void UpdateLockFreeWaits(State& s);
// Frees the slot of an open handle.
void RemoveHandle(State& s, HANDLE h);

// What a call acts on, for fault matching and the log; views of text that
// outlives the call.
struct Target {
  std::string_view category; // "", "channel", "PIPE00".., "event", "thread"
  std::string_view path;     // full path for files, else the category
};
Target FileTarget(const FileObject& file);
Target PathTarget(std::string_view path);
Target ObjectTarget(const Object& object);

// The error of the first armed fault matching this call, consuming it.
std::optional<DWORD> TakeFault(State& s, Op op, const Target& target,
                               std::optional<DWORD> code = std::nullopt,
                               std::optional<DWORD> index = std::nullopt);

// The log keeps at most this many calls and this many bytes of data; past
// either, the oldest calls go (a long acquisition must not grow without end).
inline constexpr std::size_t kLogMaxCalls = std::size_t{1} << 18;
inline constexpr std::size_t kLogMaxDataBytes = std::size_t{64} << 20;

// A log entry for a call made now on this thread.
Call NewCall(Op op);
// Whether calls are recorded now (lock held); what is not recorded need not be gathered.
inline bool Logging(const State& s) {
  return s.logging;
}
// Appends to the log (lock held) when logging is on.
void Record(State& s, Call&& call);
// Sets the call's outcome, records it, sets the last error and returns FALSE.
BOOL FailCall(State& s, Call& call, DWORD error);
// Marks success and records the call; returns TRUE.
BOOL SucceedCall(State& s, Call& call);

bool IequalsAscii(std::string_view a, std::string_view b);
bool EndsWithIcase(std::string_view text, std::string_view suffix);

// The card's interface class.
extern const GUID kCardInterfaceGuid;
bool IsCardGuid(const GUID* guid);

} // namespace oxasim::detail
