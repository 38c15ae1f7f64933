// Shared by the fuzz targets that check one of the card's text replies
// against its grammar.
#pragma once

#include "platform/sim/sim_control.h"

namespace fuzz {

// The reply grammars' character classes, as the C locale has them.
inline bool IsSpace(char c) {
  return c == ' ' || (c >= '\x09' && c <= '\x0D');
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Attaches an unpaced card to a fresh, quiet simulator. The caller removes it
// again (oxasim::Reset) before the input ends, so that the simulator keeps
// nothing from one input to the next.
inline int AttachFreshCard(oxasim::CardConfig config) {
  oxasim::Reset();
  oxasim::SetCallLogging(false);
  oxasim::SetMessageBoxQuiet(true);
  config.paced = false;
  return oxasim::AttachCard(config);
}

} // namespace fuzz
