/* Compiled into .eh_frame only: the library's .debug_frame has no FDE here. */
#include <unistd.h>

#include "park_fixture.h"

PARK_FN void split_eh_inner(volatile int* parked) {
  *parked = 1;
  for (;;) pause();
}
