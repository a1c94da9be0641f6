/* Library frames without frame pointers: only call-frame data unwinds them. */
#include <time.h>

#include "park_fixture.h"

PARK_FN static void lib_nofp_inner(volatile int* parked) {
  /* 100000 seconds is nearly 28 hours; if a signal cuts the sleep short, the loop starts it again
     in full. */
  struct timespec ts = {100000, 0};
  *parked = 1;
  for (;;) nanosleep(&ts, NULL);
}

PARK_FN static void lib_nofp_middle(volatile int* parked) {
  lib_nofp_inner(parked);
  PARK_NO_TAIL();
}

PARK_FN void lib_nofp_outer(volatile int* parked) {
  lib_nofp_middle(parked);
  PARK_NO_TAIL();
}

/* Puts a frame without a frame pointer above lib_fp_read's. */
PARK_FN void lib_nofp_cross(int fd, volatile int* parked) {
  lib_fp_read(fd, parked);
  PARK_NO_TAIL();
}
