/* The chain a zv_bench_park thread parks in: BENCH_EXE_DEPTH frames of the
 * program, then BENCH_LIB_DEPTH of libzv_bench_chain.so, then read() in the
 * C library. */
#ifndef ZV_TESTS_BENCH_BENCH_CHAIN_H
#define ZV_TESTS_BENCH_BENCH_CHAIN_H

#define PARK_FN __attribute__((noipa))
#define PARK_NO_TAIL() __asm__ volatile("" ::: "memory")

/* bench_exe_chain frames of a worker (its start function is one more). */
#define BENCH_EXE_DEPTH 8
/* bench_lib_chain frames, the last one calling bench_lib_block. */
#define BENCH_LIB_DEPTH 6

/* depth frames of bench_lib_chain, then bench_lib_block, which calls
 * before() (when not null) and then reads fd one byte at a time until
 * it ends, which exits the program 0. */
__attribute__((visibility("default"))) void bench_lib_chain(int depth, int fd,
                                                             void (*before)(void));

#endif
