/* Functions the parking program calls in its own objects and libraries.
 * Every function of a parking chain is PARK_FN: never inlined, cloned or
 * merged, so each keeps its own name and frame in every unwinder's view. */
#ifndef ZV_TESTS_UNWIND_ORACLE_PARK_FIXTURE_H
#define ZV_TESTS_UNWIND_ORACLE_PARK_FIXTURE_H

#define PARK_FN __attribute__((noipa))
#define PARK_EXPORT __attribute__((visibility("default")))
/* Code after a call keeps the call from becoming a jump (a sibling call
 * would take the caller's frame off the stack). */
#define PARK_NO_TAIL() __asm__ volatile("" ::: "memory")

/* Addresses no mapping ever holds (below the kernel's mmap_min_addr). */
#define BAD_PC 0x2000u
#define BAD_RETURN 0x13u

#ifdef __cplusplus
extern "C" {
#endif

/* Every chain ends by setting *parked to 1 right before the blocking call
 * that never returns; the program waits for that before it reports. */

/* park_exe_fp.c (frame pointers): ends in pause(). */
void exe_fp_a(volatile int* parked);
/* park_exe_fp.c: calls BAD_PC. Its frame pointer lets any unwinder find its
 * caller however the stack pointer was guessed at the bad pc. */
void bad_call_outer(void);

/* libzv_park_fp.so (frame pointers). */
PARK_EXPORT void lib_fp_outer(volatile int* parked);            /* futex wait */
PARK_EXPORT void lib_fp_read(int fd, volatile int* parked);     /* read on a pipe */

/* libzv_park_nofp.so (no frame pointers); links libzv_park_fp.so. */
PARK_EXPORT void lib_nofp_outer(volatile int* parked);          /* nanosleep */
PARK_EXPORT void lib_nofp_cross(int fd, volatile int* parked);  /* -> lib_fp_read */

/* libzv_park_mini.so: stripped, call-frame data only in .gnu_debugdata. */
PARK_EXPORT void mini_outer(volatile int* parked);              /* pause */

/* libzv_park_split.so: .debug_frame lacks split_eh_inner's FDE, .eh_frame has it. */
PARK_EXPORT void split_dbg_outer(volatile int* parked);         /* pause */
PARK_EXPORT void split_eh_inner(volatile int* parked);

#ifdef __cplusplus
}
#endif

#endif
