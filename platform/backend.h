// The platform calls that reach the card or the user, as each backend
// implements them. platform/recording/ defines the platform.h names of these
// calls over them (recording each when a trace is on), so a backend defines
// them here, under platform::backend, and every other call of platform.h
// directly.
#pragma once

#include "platform/win32_types.h"

namespace platform::backend {

#include "platform/card_calls.inc"

} // namespace platform::backend
