/* Must not compile: a layout check that does not hold stops the compilation
 * in every C standard (C11's _Static_assert, before it a negative array). */
#include "oxausb.h"

OXAUSB_LAYOUT_CHECK(sizeof(struct CardStruct) == 1, "a false layout check");
