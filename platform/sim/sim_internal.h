// Inside the simulated platform: its one state object, the handle table, the
// fault list and the call log. Only platform/sim/*.cpp include this.
#pragma once

#if defined(_WIN32) && !defined(NOMINMAX)
#define NOMINMAX
#endif

#include "platform/platform.h"
#include "platform/sim/sim_control.h"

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
};

struct ThreadObject final : Object {
  ThreadObject() : Object(Kind::Thread) {}
  std::thread::id id;
  bool finished = false;
  int priority = 0;
  DWORD exitCode = 0;
};

struct DevInfoSetObject final : Object {
  DevInfoSetObject() : Object(Kind::DevInfoSet) {}
  struct Entry {
    std::string path;
    int card = -1;
  };
  std::vector<Entry> entries; // snapshot taken by SetupDiGetClassDevsA
};

// A ReadFile blocked in the simulator, keyed by its thread; CancelSynchronousIo
// marks it.
struct PendingRead {
  bool cancelled = false;
};

struct MessageState {
  std::vector<std::string> texts;
  bool blocking = false;
  bool quiet = false;
  std::deque<std::uint64_t> showing; // boxes waiting for DismissMessageBox, oldest first
  std::uint64_t next = 1;
};

struct State {
  std::mutex mutex;
  // Notified on every change that a blocked call may be waiting for: data and
  // replies, events, thread ends, cancellation, removal, message boxes.
  std::condition_variable changed;

  std::vector<std::shared_ptr<Object>> slots; // handle table; null: free slot
  std::vector<std::size_t> freeSlots;         // reused last-freed first, as Windows does
  int invalidUses = 0;
  int nullUses = 0;

  std::vector<std::shared_ptr<Card>> cards; // by card number
  std::vector<Fault> faults;
  bool logging = true;
  std::deque<Call> log;         // the most recent calls, within the limits below
  std::size_t logDataBytes = 0; // bytes held in the log's `data` and `packet` fields

  int liveThreads = 0;
  std::map<std::thread::id, PendingRead*> pendingReads;

  MessageState messages;
};

// The simulator's state: made at first use (which applies ResetToDefault) and
// never destroyed, so that detached simulated threads may still use it while
// the process exits.
State& S();

// Resets `s` (lock held): no card, no fault, no log, no handle, no message.
void ResetLocked(State& s);
// Attaches a card (lock held); returns its number.
int AttachLocked(State& s, const CardConfig& config);
// The parsed OXAUSB_SIM_CARD, read once.
const std::optional<EnvCard>& EnvironmentCard();

// Per-thread last error, as GetLastError reports it.
void SetError(DWORD error);

// Handle table (lock held).
HANDLE AddHandle(State& s, std::shared_ptr<Object> object);
// The open object behind `h`, or null; a handle that is not open is counted
// (null and INVALID_HANDLE_VALUE as null uses, anything else as an invalid use).
std::shared_ptr<Object> FindHandle(State& s, HANDLE h);
// Frees the slot of an open handle.
void RemoveHandle(State& s, HANDLE h);
std::uintptr_t HandleBits(HANDLE h);

// What a call acts on, for fault matching and the log.
struct Target {
  std::string category; // "", "channel", "PIPE00".., "event", "thread"
  std::string path;     // full path for files, else the category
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
