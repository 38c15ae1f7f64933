/*
 * Reduces the identity read to one number: 0 for identities 24 to 27, 256 for others, a failed
 * read's code plus 255.
 */
#include "card/card.h"

#include "transport/transfer.h"

namespace {
constexpr int CheckCardOffset = 255;
constexpr int UnsupportedIdentityCode = 1;
} // namespace

int IdentifyCard() {
  CardIdentity identity = 0;
  int code = ReadCardIdentity(&identity);
  if (code == ResultOk && (identity < CardIdentityBase || identity > IdentityWithBoth)) {
    code = UnsupportedIdentityCode;
  }
  return code == ResultOk ? 0 : code + CheckCardOffset;
}
