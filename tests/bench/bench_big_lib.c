/* libzv_bench_big.so: one frame that zv_bench_park's chains pass through
 * when it is loaded (--big). The benchmark pads a copy of it to 100 MB+
 * with a section nobody maps, so a large library sits on every stack. */
#include "bench_chain.h"

PARK_FN __attribute__((visibility("default"))) void bench_big_enter(
    int depth, int fd, void (*before)(void), void (*chain)(int, int, void (*)(void))) {
  chain(depth, fd, before);
  PARK_NO_TAIL();
}
