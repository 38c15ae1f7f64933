// The x64 DLL's side of the bridge: starts oxausb-bridge.exe on first use,
// keeps a pool of connections to it (one per call in progress, so that calls
// from several threads run side by side as they do in-process) and makes one
// call over one of them.
#pragma once

#include "bridge/protocol.h"

#include <cstdint>

namespace oxabridge {

// A connection taken from the pool for one call; its shared area is `area`.
struct Lease {
  struct Connection* connection = nullptr;
  std::uint8_t* area = nullptr;
};

// A connection to a running bridge, which is started first when none runs
// (or a new one when the last has ended). False when the bridge cannot be
// started or reached.
bool Acquire(Lease& lease);

enum class Outcome {
  Replied,   // `reply` holds the answer
  Unreached, // the bridge had ended before it took the request: no call was made
  Failed,    // the bridge ended during the call, or answered nonsense
};
// Sends `request` and waits for its reply. Unless Replied, the lease is
// given up and the bridge dropped, so that the next call starts a new one.
Outcome Transact(Lease& lease, Request request, Reply& reply);

// One call: Acquire, `prepare(area)` (what the call takes from the shared
// area), Transact. A call that did not reach a bridge that had died while
// idle is made on a new one: only calls of a session of the dead bridge fail
// (the new one has none). True when it replied; Release the lease then.
template <typename Prepare>
bool CallThroughBridge(Lease& lease, const Request& request, Reply& reply, Prepare prepare) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Acquire(lease)) {
      return false;
    }
    prepare(lease.area);
    const Outcome outcome = Transact(lease, request, reply);
    if (outcome != Outcome::Unreached) {
      return outcome == Outcome::Replied;
    }
  }
  return false;
}

// The reply's block into the caller's array, each part as it arrives in the
// shared area (TakeSamples), waiting for a part as for a reply. False when
// the bridge ended meanwhile or gave a count out of range: the lease is then
// given up and the bridge dropped, as by Transact.
bool ReceiveBlock(Lease& lease, const Reply& reply, unsigned short int* samples,
                  unsigned short int count);

// Returns a connection that Transact has not given up.
void Release(Lease& lease);

// At unload: closes every connection, so that the bridge ends, and waits a
// little for it.
void ShutDown();

} // namespace oxabridge
