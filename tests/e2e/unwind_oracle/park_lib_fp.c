/* Library frames with frame pointers. */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "park_fixture.h"

/* Nothing here changes it from 0, the value FUTEX_WAIT is told to expect, so the wait blocks
   rather than failing at once with EAGAIN. */
static int g_futex_word;

PARK_FN static void lib_fp_inner(volatile int* parked) {
  *parked = 1;
  for (;;) syscall(SYS_futex, &g_futex_word, FUTEX_WAIT, 0, NULL, NULL, 0);
}

PARK_FN static void lib_fp_middle(volatile int* parked) {
  lib_fp_inner(parked);
  PARK_NO_TAIL();
}

PARK_FN void lib_fp_outer(volatile int* parked) {
  lib_fp_middle(parked);
  PARK_NO_TAIL();
}

PARK_FN void lib_fp_read(int fd, volatile int* parked) {
  char c;
  *parked = 1;
  /* A signal can interrupt the read, hence the loop. */
  for (;;) (void)!read(fd, &c, 1);
}
