/* libzv_bench_chain.so: the library half of zv_bench_park's chains. */
#include <stdlib.h>
#include <unistd.h>

#include "bench_chain.h"

PARK_FN static void bench_lib_block(int fd, void (*before)(void)) {
  char c;
  if (before != NULL) before();
  for (;;) {
    /* Only the main thread's standard input ever ends. */
    if (read(fd, &c, 1) == 0) exit(0);
  }
}

PARK_FN void bench_lib_chain(int depth, int fd, void (*before)(void)) {
  if (depth <= 1) {
    bench_lib_block(fd, before);
  } else {
    bench_lib_chain(depth - 1, fd, before);
  }
  PARK_NO_TAIL();
}
