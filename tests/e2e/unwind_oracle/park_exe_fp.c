/* The program's own frames built with frame pointers. */
#include <stdint.h>
#include <unistd.h>

#include "park_fixture.h"

PARK_FN static void exe_fp_c(volatile int* parked) {
  *parked = 1;
  for (;;) pause();
}

PARK_FN static void exe_fp_b(volatile int* parked) {
  exe_fp_c(parked);
  PARK_NO_TAIL();
}

PARK_FN void exe_fp_a(volatile int* parked) {
  exe_fp_b(parked);
  PARK_NO_TAIL();
}

/* A call through a bad pointer: the return address on the stack is real. */
PARK_FN void bad_call_outer(void) {
  void (*fn)(void) = (void (*)(void))(uintptr_t)BAD_PC;
  __asm__ volatile("" : "+r"(fn));
  fn();
  PARK_NO_TAIL();
}
