/* A library that ships stripped: its symbols and call-frame data survive
 * only in the XZ-compressed .gnu_debugdata. mini_middle and mini_inner are
 * local, so their names exist only in that section's symbol table. */
#include <unistd.h>

#include "park_fixture.h"

PARK_FN static void mini_inner(volatile int* parked) {
  *parked = 1;
  for (;;) pause();
}

PARK_FN static void mini_middle(volatile int* parked) {
  mini_inner(parked);
  PARK_NO_TAIL();
}

PARK_FN void mini_outer(volatile int* parked) {
  mini_middle(parked);
  PARK_NO_TAIL();
}
