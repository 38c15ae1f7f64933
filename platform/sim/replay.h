// Replay of a trace (docs/trace-format.md): the driver's calls answered as
// the recorded card answered them. See README.md, "Replay".
#pragma once

#include "platform/sim/sim_internal.h"
#include "trace/trace_reader.h"

#include <cstdint>
#include <span>

namespace oxasim::detail {

// What a call asks, as far as a record can answer it.
struct ReplayAsk {
  oxatrace::Kind kind = oxatrace::Kind::Open;
  oxatrace::Target target = oxatrace::Target::None;
  std::span<const std::uint8_t> in;  // the path, the frame, the request block or the class GUID
  std::span<const std::uint8_t> aux; // a write request's packet
  std::uint32_t arg0 = 0;            // bytes asked (read), control code, member index or size given
  const Object* file = nullptr;      // a read's file, for CancelSynchronousIo and CloseHandle
};

struct ReplayAnswer {
  enum class What {
    Simulate, // no replay, or it has diverged: the simulator answers (the card is gone)
    Recorded, // answer as `record` says
    Cancelled // CancelSynchronousIo ended the wait
  };
  What what = What::Simulate;
  const oxatrace::Record* record = nullptr;
};

// Matches the call against the calling thread's next record and waits until
// every record before it has been replayed (lock held; released meanwhile).
ReplayAnswer ReplayCall(State& s, Lock& lock, const ReplayAsk& ask);

// A call that no record answers (a close) still tells that its thread has
// moved on from its last one (lock held).
void ReplayTouch(State& s);

// Starts a replay (lock held): attaches the recorded card (its path from the
// trace, the rest from `base`) unless the trace found none. False, with one
// line on standard error, when the trace cannot be read.
bool StartReplayLocked(State& s, const std::string& path, bool recordedTiming,
                       const CardConfig& base);

// Ends the replay (lock held): calls waiting in it return as for a removed card.
void EndReplayLocked(State& s);
bool ReplayDivergedLocked(const State& s);

oxatrace::Target TargetOf(Endpoint endpoint);

} // namespace oxasim::detail
