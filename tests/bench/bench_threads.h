// The thread-count benchmark: zv_bench_park with N threads, our unwinder
// against `eu-stack -p` on the same process in the same rounds.
#ifndef ZV_TESTS_BENCH_BENCH_THREADS_H
#define ZV_TESTS_BENCH_BENCH_THREADS_H

#include <sys/types.h>

#include <vector>

// For each thread count: starts zv_bench_park, runs eu-stack and our
// unwinder (zv_bench --unwind-child) `runs` times each, alternating, and
// prints medians per process and per frame, the ratio, frame and name
// counts, and both peak resident sets. 0 when every count was measured.
int bench_threads_main(const std::vector<int>& counts, int runs);

// The child: unwinds every thread of pid (its main thread taken as the
// crashed one) and prints "time_ms MS" and one "f TID PC NAME" line per
// frame ("-" for no name). 0, or 1 when the process could not be loaded.
int bench_unwind_child(pid_t pid);

#endif
