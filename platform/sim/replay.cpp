// Replay: the calls that a trace recorded, answered again in the order they
// were made.
//
// Each thread of the application is tied, at its first call, to a thread of
// the trace (the first one not yet tied whose next record is that call), and
// from then on each of its calls must be that thread's next record: the same
// kind, pipe, path, frame, request and size. Threads that begin alike (every
// operation starts with a discovery) cannot be told apart by their first call,
// and which of them calls first is not the application's to fix (StartAD's
// own thread and its monitor): a call that does not fit its thread's next
// record moves its thread to another thread of the trace whose records so far
// are the same calls with the same answers and whose next record fits; the
// thread of the application tied there, if any, takes the first one's place.
// Only discovery and opens can be swapped so. Discovery and opens are then
// answered at once. A transfer or control request gets its answer only once
// every transfer and request that ended before it in the recording (the file
// is in the order calls ended) has had its own, so that what the card did in
// answer to another thread's call comes after that call again (the "J" after
// the stop frame); and it returns only once what other threads did after
// their transfers that ended before it is done (a thread's work after a call
// counts as done at its next call, or shortly after the call). Which GetData
// reports an "L" is decided between platform calls and is not in the trace.
// A read recorded as cancelled waits for its cancel. A transfer recorded on
// an unknown handle takes the target of that handle's last open. The first call that does
// not match is the divergence: one line on standard error, and the card is
// removed, so everything from then on gets a removed card's answers from the
// simulator.
#include "platform/sim/replay.h"

#include "platform/sim/firmware.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace oxasim::detail {

// The simulator has a Kind and a Target of its own.
namespace tr = oxatrace;

namespace {

// A call that does not wait for the card (all but a read of PIPE00) and has
// waited this long for records of other threads that nobody replays: the
// application has gone another way.
constexpr auto kStallLimit = std::chrono::seconds(10);

bool Matchable(tr::Kind kind) {
  return kind != tr::Kind::Close && kind != tr::Kind::DestroyInfoList && kind != tr::Kind::Message;
}

// The calls whose order across threads carries the card's answers: transfers
// and control requests. Discovery and opens are answered at once (the
// library holds a lock of its own around them).
bool Ordered(tr::Kind kind) {
  return kind == tr::Kind::Read || kind == tr::Kind::Write || kind == tr::Kind::Control;
}

// A thread that made no call since its last one returned: its work after the
// call counts as done this long after.
constexpr auto kDoneAfter = std::chrono::milliseconds(20);

} // namespace

// A thread of the trace: its matchable records and how far it has been replayed.
struct TraceThread {
  std::uint32_t ordinal = 0;
  std::vector<std::size_t> records;
  std::size_t next = 0; // records[next] is its next call
  bool tied = false;
  // Its last discovery records, and whether its last enumeration found no card.
  std::map<tr::Kind, std::size_t> lastDiscovery;
  bool foundNothing = false;
};

// A thread of the application, once tied.
struct AppThread {
  TraceThread* thread = nullptr;
  std::optional<std::size_t> last; // the record of its last call, until its next one
};

struct Replay {
  tr::Trace trace;
  std::string path;
  bool recordedTiming = false;
  int card = -1;                                // the card attached for the trace; -1: none
  std::vector<bool> answered;                   // by record index: its call has its answer
  std::vector<bool> inCall;                     // ...a call of the application is matched to it
  std::vector<bool> done;                       // ...its thread has made its next call since
  std::vector<Clock::time_point> returned;      // ...when its call returned
  std::vector<std::uint64_t> nextStartNs;       // the start of the next record of its thread
  std::size_t firstUnanswered = 0;              // every ordered record before it has its answer
  std::size_t firstNotDone = 0;                 // every ordered record before it is done
  std::uint64_t progress = 0;                   // answers given so far
  std::map<std::uint32_t, TraceThread> threads; // by ordinal
  std::deque<AppThread> apps;                   // by the slot in a thread's tie
  bool diverged = false;
  std::uint64_t generation = 0; // tells one replay's thread ties from another's
  // A call waiting for its turn (the answers before it) waits on `turn`, which
  // is told only when the turn of the lowest such call has come; the rest
  // (what threads did after their calls, a cancel) on `changed`.
  std::condition_variable changed;
  std::condition_variable turn;
  std::size_t turnAt = SIZE_MAX;
};

namespace {

std::uint64_t g_generation = 0;

struct Tie {
  std::uint64_t generation = 0;
  std::size_t slot = 0; // in Replay::apps
};
thread_local Tie t_tie;

AppThread* TiedApp(Replay& replay) {
  return t_tie.generation == replay.generation ? &replay.apps[t_tie.slot] : nullptr;
}

std::string Describe(const tr::Record& r) {
  std::string text(tr::KindName(r.kind));
  const std::string_view target = tr::TargetName(r.target);
  if (!target.empty()) {
    text.append(" ").append(target);
  }
  return text;
}

std::string DescribeAsk(const ReplayAsk& ask) {
  std::string text(tr::KindName(ask.kind));
  const std::string_view target = tr::TargetName(ask.target);
  if (!target.empty()) {
    text.append(" ").append(target);
  }
  if (ask.kind == tr::Kind::Write && !ask.in.empty()) {
    text.append(" of the frame \"").push_back(static_cast<char>(ask.in[0]));
    text.append("\"");
  } else if (ask.kind == tr::Kind::Read) {
    text.append(" of ").append(std::to_string(ask.arg0)).append(" bytes");
  }
  return text;
}

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool Matches(const Replay& replay, const tr::Record& r, const ReplayAsk& ask) {
  if (r.kind != ask.kind || r.target != ask.target) {
    return false;
  }
  switch (ask.kind) {
  case tr::Kind::GetClassDevs:
    return SameBytes(r.in, ask.in) && r.arg0 == ask.arg0;
  case tr::Kind::EnumInterfaces:
    return r.arg0 == ask.arg0;
  case tr::Kind::GetInterfaceDetail:
    return r.arg0 == ask.arg0;
  case tr::Kind::Open:
    return SameBytes(r.in, ask.in);
  case tr::Kind::Read:
    return r.arg0 == ask.arg0;
  case tr::Kind::Write:
    return SameBytes(r.in, ask.in);
  case tr::Kind::Control: {
    if (r.arg0 != ask.arg0 || !SameBytes(r.aux, ask.aux)) {
      return false;
    }
    // The request block's fields, each side decoded for its own pointer width.
    tr::Record asked;
    asked.kind = tr::Kind::Control;
    asked.in = ask.in;
    const auto recorded = tr::DecodeRequest(r, replay.trace.header->pointerBits);
    const auto now = tr::DecodeRequest(asked, static_cast<std::uint8_t>(sizeof(void*) * 8));
    if (recorded.has_value() != now.has_value()) {
      return false;
    }
    return !recorded || (recorded->reserved == now->reserved && recorded->length == now->length &&
                         recorded->selector == now->selector);
  }
  default:
    return false;
  }
}

void Diverge(State& s, Replay& replay, const std::string& what) {
  if (replay.diverged) {
    return;
  }
  replay.diverged = true;
  const std::string line = "oxausb sim: replay of " + replay.path + " diverged at " + what +
                           "; the card answers as removed from here on\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (replay.card >= 0 && static_cast<std::size_t>(replay.card) < s.cards.size()) {
    Card& card = *s.cards[static_cast<std::size_t>(replay.card)];
    card.attached = false;
    CardsChanged(s);
    WakeCard(card);
  }
  replay.changed.notify_all();
  replay.turn.notify_all();
}

std::string RecordName(const Replay& replay, const tr::Record& r) {
  return "record " + std::to_string(r.index) + " (" + Describe(r) + " of thread " +
         std::to_string(r.threadOrdinal) + ", offset " + std::to_string(r.offset) + ") of " +
         std::to_string(replay.trace.records.size());
}

// The calling thread, tying it at its first call; null: no thread fits.
AppThread* AppFor(Replay& replay, const ReplayAsk& ask) {
  if (AppThread* app = TiedApp(replay)) {
    return app;
  }
  TraceThread* best = nullptr;
  for (auto& [ordinal, thread] : replay.threads) {
    if (thread.tied || thread.records.empty()) {
      continue;
    }
    const std::size_t front = thread.records.front();
    if (Matches(replay, replay.trace.records[front], ask) &&
        (best == nullptr || front < best->records.front())) {
      best = &thread;
    }
  }
  if (best == nullptr) {
    return nullptr;
  }
  best->tied = true;
  replay.apps.push_back({best, std::nullopt});
  t_tie = {replay.generation, replay.apps.size() - 1};
  return &replay.apps.back();
}

// Two records that no call tells apart and that answer alike (the handles
// returned aside: the simulator makes its own).
bool Alike(const tr::Record& a, const tr::Record& b) {
  return a.kind == b.kind && a.target == b.target && a.flags == b.flags && a.error == b.error &&
         a.arg0 == b.arg0 && a.arg1 == b.arg1 && SameBytes(a.in, b.in) && SameBytes(a.out, b.out) &&
         SameBytes(a.aux, b.aux);
}

// The first `count` records of two threads are alike, and none is a transfer
// (whose place in the order across threads is kept by record index).
bool SameBeginning(const Replay& replay, const TraceThread& a, const TraceThread& b,
                   std::size_t count) {
  if (a.records.size() < count || b.records.size() < count) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const tr::Record& ra = replay.trace.records[a.records[i]];
    if (Ordered(ra.kind) || !Alike(ra, replay.trace.records[b.records[i]])) {
      return false;
    }
  }
  return true;
}

// What a thread's discovery state is after its first `next` records.
void Recount(const Replay& replay, TraceThread& thread) {
  thread.lastDiscovery.clear();
  thread.foundNothing = false;
  for (std::size_t i = 0; i < thread.next; ++i) {
    const tr::Record& r = replay.trace.records[thread.records[i]];
    if (r.kind == tr::Kind::GetClassDevs || r.kind == tr::Kind::EnumInterfaces) {
      thread.lastDiscovery[r.kind] = r.index;
    }
    if (r.kind == tr::Kind::EnumInterfaces) {
      thread.foundNothing = !r.ok() && r.error == ERROR_NO_MORE_ITEMS;
    }
  }
}

// `app`'s call does not fit its thread's next record: moves it to the thread
// of the trace that began as its own did and makes that call next (the first
// such record), trading places with the thread of the application tied there.
// False when there is none: the application has gone another way.
bool Retie(Replay& replay, AppThread& app, const ReplayAsk& ask) {
  TraceThread& from = *app.thread;
  const std::size_t done = from.next;
  TraceThread* best = nullptr;
  AppThread* other = nullptr;
  for (auto& [ordinal, thread] : replay.threads) {
    if (&thread == &from || thread.records.size() <= done ||
        !Matches(replay, replay.trace.records[thread.records[done]], ask) ||
        (best != nullptr && thread.records[done] >= best->records[done])) {
      continue;
    }
    AppThread* holder = nullptr;
    if (thread.tied) {
      for (AppThread& a : replay.apps) {
        holder = a.thread == &thread ? &a : holder;
      }
    }
    if (SameBeginning(replay, from, thread, std::max(done, thread.next))) {
      best = &thread;
      other = holder;
    }
  }
  if (best == nullptr) {
    return false;
  }
  const std::size_t theirs = best->next;
  best->next = done;
  best->tied = true;
  app.thread = best;
  from.next = other != nullptr ? theirs : 0;
  from.tied = other != nullptr;
  if (other != nullptr) {
    other->thread = &from;
  }
  // A last call still pending is a discovery or an open: nothing waits on it.
  for (AppThread* a : {&app, other}) {
    if (a != nullptr && a->last && a->thread->next > 0) {
      a->last = a->thread->records[a->thread->next - 1];
    }
  }
  Recount(replay, from);
  Recount(replay, *best);
  return true;
}

// A transfer recorded as on an unknown handle (a concurrent close of the
// same handle value erased the target of the handle that the recording had
// just opened) gets the target of that handle's last open in the trace: its
// own thread's, else any thread's.
void ResolveUnknownTargets(std::vector<tr::Record>& records) {
  std::map<std::uint32_t, std::map<std::uint64_t, tr::Target>> openedBy;
  std::map<std::uint64_t, tr::Target> opened;
  for (tr::Record& r : records) {
    if (r.kind == tr::Kind::Open && r.ok()) {
      openedBy[r.threadOrdinal][r.result] = r.target;
      opened[r.result] = r.target;
    } else if (Ordered(r.kind) && r.target == tr::Target::Unknown) {
      const auto& own = openedBy[r.threadOrdinal];
      if (const auto it = own.find(r.handle); it != own.end()) {
        r.target = it->second;
      } else if (const auto any = opened.find(r.handle); any != opened.end()) {
        r.target = any->second;
      }
    }
  }
}

} // namespace

tr::Target TargetOf(Endpoint endpoint) {
  switch (endpoint) {
  case Endpoint::Channel:
    return tr::Target::Channel;
  case Endpoint::Reply:
    return tr::Target::ReplyPipe;
  case Endpoint::Command:
    return tr::Target::CommandPipe;
  case Endpoint::Data:
    return tr::Target::DataPipe;
  }
  return tr::Target::Unknown;
}

namespace {

// The calling thread has come back with a new call: what it did after its
// last one is done.
void MarkLastDone(Replay& replay) {
  AppThread* app = TiedApp(replay);
  if (app != nullptr && app->last) {
    replay.done[*app->last] = true;
    app->last.reset();
    replay.changed.notify_all();
  }
}

// The clock, read once per pass over the records and only if a pass needs
// it: a call that waits for nobody reads it once.
class LazyNow {
public:
  Clock::time_point Get() {
    if (!now_) {
      now_ = Clock::now();
    }
    return *now_;
  }

private:
  std::optional<Clock::time_point> now_;
};

bool Finished(const Replay& replay, std::size_t index, LazyNow& now) {
  return replay.done[index] ||
         (replay.answered[index] && now.Get() - replay.returned[index] >= kDoneAfter);
}

bool WaitsForCancel(const tr::Record& r) {
  return r.kind == tr::Kind::Read && !r.ok() && r.error == ERROR_OPERATION_ABORTED;
}

} // namespace

void ReplayTouch(State& s) {
  if (s.replay) {
    MarkLastDone(*s.replay);
  }
}

ReplayAnswer ReplayCall(State& s, Lock& lock, const ReplayAsk& ask) {
  const std::shared_ptr<Replay> held = s.replay; // alive for this call, whatever Reset does
  if (!held || held->diverged) {
    return {};
  }
  Replay& replay = *held;
  const auto begun = replay.recordedTiming ? Clock::now() : Clock::time_point{};
  MarkLastDone(replay);
  AppThread* app = AppFor(replay, ask);
  if (app == nullptr) {
    Diverge(s, replay,
            "the first call of a new thread, " + DescribeAsk(ask) +
                ", which no thread of the trace makes next");
    return {};
  }
  TraceThread* mine = app->thread;
  const bool ended = mine->next == mine->records.size();
  if (ended && mine->foundNothing && mine->lastDiscovery.count(ask.kind) != 0) {
    // A thread that looked for the card in vain, and looks again more often
    // than it did in the recording (a retry paced by the clock): the card is
    // still not there.
    return {ReplayAnswer::What::Recorded, &replay.trace.records[mine->lastDiscovery[ask.kind]]};
  }
  if (ended || !Matches(replay, replay.trace.records[mine->records[mine->next]], ask)) {
    if (!Retie(replay, *app, ask)) {
      if (ended) {
        Diverge(s, replay,
                "the end of thread " + std::to_string(mine->ordinal) +
                    "'s records: the application asks " + DescribeAsk(ask) +
                    " beyond what the trace holds");
      } else {
        Diverge(s, replay,
                RecordName(replay, replay.trace.records[mine->records[mine->next]]) +
                    ": the application asks " + DescribeAsk(ask));
      }
      return {};
    }
    mine = app->thread;
  }
  const std::size_t index = mine->records[mine->next];
  const tr::Record& record = replay.trace.records[index];
  ++mine->next;
  replay.inCall[index] = true;
  if (ask.kind == tr::Kind::GetClassDevs || ask.kind == tr::Kind::EnumInterfaces) {
    mine->lastDiscovery[ask.kind] = index;
    if (ask.kind == tr::Kind::EnumInterfaces) {
      mine->foundNothing = !record.ok() && record.error == ERROR_NO_MORE_ITEMS;
    }
  }

  // A read is pending (and can be cancelled) from its first wait on; one
  // whose answer is due at once never is.
  std::optional<PendingScope> cancel;
  auto pend = [&] {
    if (!cancel && ask.kind == tr::Kind::Read && ask.file != nullptr) {
      cancel.emplace(s, replay.turn, *ask.file);
    }
  };
  auto interrupted = [&] { return replay.diverged || (cancel && cancel->cancelled()); };
  // A read of PIPE00 waits for the card as long as it takes; anything else
  // that waits for other threads' records with nothing happening has found
  // calls that the application no longer makes.
  const bool mayStall = !(ask.kind == tr::Kind::Read && ask.target == tr::Target::ReplyPipe);
  std::uint64_t seen = replay.progress;
  std::optional<Clock::time_point> progressAt; // from the first wait on
  auto waitOnce = [&](std::size_t blocking) {
    if (!progressAt) {
      progressAt = Clock::now();
    }
    pend();
    replay.turnAt = std::min(replay.turnAt, index);
    replay.turn.wait_for(lock, std::chrono::milliseconds(50));
    if (!mayStall) {
      return;
    }
    if (replay.progress != seen) {
      seen = replay.progress;
      progressAt = Clock::now();
    } else if (Clock::now() - *progressAt > kStallLimit) {
      Diverge(s, replay,
              RecordName(replay, replay.trace.records[blocking]) +
                  ": the application never made that call");
    }
  };

  if (Ordered(record.kind)) {
    // The answers of every transfer and request that ended before this one.
    while (replay.firstUnanswered < index && !interrupted()) {
      waitOnce(replay.firstUnanswered);
    }
    if (WaitsForCancel(record)) {
      pend();
      while (!interrupted()) {
        replay.turn.wait(lock);
      }
    }
  }
  if (replay.recordedTiming) {
    const auto until = begun + std::chrono::nanoseconds(record.durationNs);
    pend();
    while (Clock::now() < until && !interrupted()) {
      replay.changed.wait_until(lock, until);
    }
  }
  if (replay.diverged) {
    return {};
  }
  replay.answered[index] = true;
  replay.returned[index] = Clock::now(); // counted from here if its thread makes no next call
  ++replay.progress;
  while (replay.firstUnanswered < replay.answered.size() &&
         (replay.answered[replay.firstUnanswered] ||
          !Ordered(replay.trace.records[replay.firstUnanswered].kind))) {
    ++replay.firstUnanswered;
  }
  if (replay.firstUnanswered >= replay.turnAt) {
    replay.turnAt = SIZE_MAX; // each waiter not yet due says again when it is
    replay.turn.notify_all();
  }
  replay.changed.notify_all();
  if (cancel && cancel->cancelled()) {
    replay.returned[index] = Clock::now();
    app->last = index;
    return {ReplayAnswer::What::Cancelled, nullptr};
  }
  if (Ordered(record.kind)) {
    // What other threads did after their transfers that ended before this
    // one (the monitor noting the "L" it read) is done before this call
    // returns: the library acts on a reply right after its read.
    auto pending = [&] {
      LazyNow now;
      while (replay.firstNotDone < index &&
             (!Ordered(replay.trace.records[replay.firstNotDone].kind) ||
              Finished(replay, replay.firstNotDone, now))) {
        ++replay.firstNotDone;
      }
      for (std::size_t i = replay.firstNotDone; i < index; ++i) {
        const tr::Record& r = replay.trace.records[i];
        if (Ordered(r.kind) && r.threadOrdinal != record.threadOrdinal && !WaitsForCancel(r) &&
            !Finished(replay, i, now)) {
          return true;
        }
      }
      return false;
    };
    bool waited = false;
    while (!replay.diverged && pending()) {
      pend();
      replay.changed.wait_for(lock, kDoneAfter);
      waited = true;
    }
    if (waited) {
      replay.returned[index] = Clock::now();
    }
  }
  app->last = index;
  return {ReplayAnswer::What::Recorded, &record};
}

void EndReplayLocked(State& s) {
  if (s.replay) {
    s.replay->diverged = true; // quietly: the test or the process is done with it
    s.replay->changed.notify_all();
    s.replay->turn.notify_all();
    s.replay.reset();
  }
}

bool ReplayDivergedLocked(const State& s) {
  return s.replay != nullptr && s.replay->diverged;
}

bool StartReplayLocked(State& s, const std::string& path, bool recordedTiming,
                       const CardConfig& base) {
  EndReplayLocked(s);
  auto replay = std::make_shared<Replay>();
  replay->trace = tr::ReadTraceFile(path);
  if (!replay->trace.header) {
    const std::string line =
        "oxausb sim: the trace " + path + " cannot be replayed (" + replay->trace.problem + ")\n";
    std::fputs(line.c_str(), stderr);
    return false;
  }
  replay->path = path;
  replay->recordedTiming = recordedTiming;
  replay->generation = ++g_generation;
  const std::size_t count = replay->trace.records.size();
  replay->answered.assign(count, false);
  replay->inCall.assign(count, false);
  replay->done.assign(count, false);
  replay->returned.assign(count, Clock::time_point{});
  replay->nextStartNs.assign(count, UINT64_MAX);
  ResolveUnknownTargets(replay->trace.records);
  std::map<std::uint32_t, std::size_t> lastOfThread;
  std::string cardPath;
  for (const tr::Record& r : replay->trace.records) {
    const auto last = lastOfThread.find(r.threadOrdinal);
    if (last != lastOfThread.end()) {
      replay->nextStartNs[last->second] = r.startNs;
    }
    lastOfThread[r.threadOrdinal] = r.index;
    if (Matchable(r.kind)) {
      TraceThread& thread = replay->threads[r.threadOrdinal];
      thread.ordinal = r.threadOrdinal;
      thread.records.push_back(r.index);
    }
    if (cardPath.empty() && r.kind == tr::Kind::GetInterfaceDetail && r.ok() && !r.out.empty()) {
      cardPath.assign(r.out.begin(), r.out.end());
    }
  }
  if (!cardPath.empty()) {
    // The trace says what the card answers; the card itself only makes the
    // handles and the listing.
    CardConfig config = base;
    config.path = cardPath;
    config.present = true;
    config.openable = true;
    config.channelOpenable = true;
    config.identityReadable = true;
    config.removeAfterBlocks.reset();
    replay->card = AttachLocked(s, config);
  }
  s.replay = std::move(replay);
  return true;
}

} // namespace oxasim::detail
