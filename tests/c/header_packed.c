/* Included under the tightest packing an application may have set: the
 * header keeps its own, so its layout checks hold on 32-bit targets, and
 * hands the application's packing back. */
#pragma pack(push, 1)
#include "oxausb.h"

struct AfterHeader {
  char c;
  int i;
};
OXAUSB_LAYOUT_CHECK(sizeof(struct AfterHeader) == 1 + sizeof(int), "packing 1 restored");
#pragma pack(pop)
