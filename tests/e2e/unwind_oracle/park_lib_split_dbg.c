/* Compiled into .debug_frame only (no unwind tables). */
#include "park_fixture.h"

PARK_FN void split_dbg_outer(volatile int* parked) {
  split_eh_inner(parked);
  PARK_NO_TAIL();
}
