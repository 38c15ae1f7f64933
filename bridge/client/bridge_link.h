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

// A connection to a running bridge, which is started first when none runs.
// False when the bridge cannot be started or reached.
bool Acquire(Lease& lease);
// Sends `request` and waits for its reply. False when the bridge has died or
// answered nonsense; the lease is then given up and the bridge is dropped,
// so that the next call starts a new one.
bool Transact(Lease& lease, Request request, Reply& reply);
// Returns a connection that Transact has not given up.
void Release(Lease& lease);

// At unload: closes every connection, so that the bridge ends, and waits a
// little for it.
void ShutDown();

} // namespace oxabridge
