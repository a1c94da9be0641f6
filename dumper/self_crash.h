// The dumper's report of its own crash. install_self_crash_guard() puts
// self_crash_handler on eight fatal signals, on a 128 KiB alternate stack;
// when the dumper faults, the handler restores the previous actions, appends
// a note and the dumper's backtrace to the tombstone and lets the signal
// take its normal course, so the dumper still dies of it.
//
// Everything the handler reads (the tombstone descriptor and the API level
// given to install_self_crash_guard, the platform unwinder of
// platform_unwinder.h) is written before the guard is installed and never
// changes afterwards.
#ifndef ZV_DUMPER_SELF_CRASH_H
#define ZV_DUMPER_SELF_CRASH_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <unwind.h>

#define SELF_CRASH_SIGNAL_COUNT 8
#define SELF_CRASH_STACK_SIZE 131072
// Most backtrace lines in the report.
#define SELF_CRASH_MAX_FRAMES 64
// Room for all of them at their shortest ("    #00 pc 00000010  <unknown>"),
// whose pc takes 8 more digits in the 64-bit builds.
#if UINTPTR_MAX > 0xFFFFFFFFu
#define SELF_CRASH_BUFFER_SIZE (2048 + 8 * SELF_CRASH_MAX_FRAMES)
#else
#define SELF_CRASH_BUFFER_SIZE 2048
#endif
// A line is only started with at least this much room left.
#define SELF_CRASH_MIN_ROOM 20

struct guarded_signal {
  int signal_number;
  struct sigaction previous;  // all zero (SIG_DFL) until installed
};

// SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP, SIGSYS, SIGSTKFLT.
extern guarded_signal guarded_signals[SELF_CRASH_SIGNAL_COUNT];

// Sent by a worker thread that crashed to the thread that installed the
// guard (the main thread): that one releases the crashed process and the log
// tool and then waits, every signal blocked, while the worker reports its
// crash on its own alternate stack; the worker's signal ends the process.
#define SELF_CRASH_HANDOFF_SIGNAL (SIGRTMIN + 2)

// Keeps tombstone_fd (the open tombstone, which the note is appended to; -1
// writes no note) and api_level (which platform unwinder road to try) for
// the handler, with the calling thread as the one that holds the crashed
// process, allocates and installs the alternate stack, then installs
// the handler for
// each guarded signal in table order (every signal blocked while it runs,
// SA_SIGINFO | SA_ONSTACK | SA_RESTART), saving the previous actions.
// Returns 0; ZV_ERR_NO_MEMORY (no stack) or the errno of sigaltstack, and
// then no handler is installed; or the errno of the first sigaction that
// failed, the signals after it keeping their actions. Logs nothing.
int install_self_crash_guard(int tombstone_fd, int32_t api_level);

// Test seam: the allocator of the alternate stack (calloc's contract);
// null restores calloc.
void self_crash_set_stack_allocator(void* (*allocator)(size_t count, size_t size));

// The signal handler. A second entry ends the process with _exit(200); a
// previous action that cannot be restored with _exit(10). Otherwise it
// returns after the report, re-queueing SIGABRT and process-sent signals.
void self_crash_handler(int signal_number, siginfo_t* info, void* context);

// State of the runtime unwinder road.
struct self_trace_state {
  size_t frame_count;  // lines written
  void* context;       // the signal's ucontext
  char* buffer;
  size_t buffer_size;  // SELF_CRASH_BUFFER_SIZE
  size_t used;
  uintptr_t prev_pc;
  uintptr_t prev_cfa;
  uintptr_t crash_pc;  // eip of the signal's context
  int found;           // 0 until the crashing frame was reached
};

// Appends the line of frame frame_count for pc (named through dladdr) to the
// state's buffer; a line that does not fit is cut to end the buffer with a
// newline. Returns 0; ZV_ERR_NO_ROOM when fewer than SELF_CRASH_MIN_ROOM
// bytes are left (the line is then not counted); ZV_ERR_RANGE once
// SELF_CRASH_MAX_FRAMES lines were written.
int self_trace_frame(self_trace_state* state, uintptr_t pc);

// _Unwind_Backtrace callback: skips frames until one lies within 4 bytes of
// crash_pc, then writes one line per frame. Returns _URC_NO_REASON to go on,
// _URC_END_OF_STACK to stop (no progress, buffer full, frame limit).
_Unwind_Reason_Code self_trace_callback(struct _Unwind_Context* unwind_context, void* state);

#endif
