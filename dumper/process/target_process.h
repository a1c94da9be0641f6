// The crashed process as the dumper holds it: its threads, their names and
// registers, and (filled later) its memory map.
#ifndef ZV_DUMPER_PROCESS_TARGET_PROCESS_H
#define ZV_DUMPER_PROCESS_TARGET_PROCESS_H

#include <stdint.h>

#include "common/tailq.h"
#include "dumper/memory/regs_x86.h"

struct frame_list;
struct map_list;
struct mem_reader;

enum target_thread_state {
  THREAD_STATE_ATTACHED = 0,       // attached, registers read
  THREAD_STATE_NO_REGS = 2,        // reading the registers failed
  THREAD_STATE_ATTACH_FAILED = 3,  // PTRACE_SEIZE failed, or the thread did not stop in time
  THREAD_STATE_WAIT_FAILED = 4,    // the thread exited before it stopped
};

// What the dumper holds of a thread under ptrace.
enum target_thread_hold {
  THREAD_HOLD_NONE = 0,     // not traced by us: never seized, gone, or detached
  THREAD_HOLD_SEIZED = 1,   // seized, but no stop seen: no ptrace request may touch it
  THREAD_HOLD_STOPPED = 2,  // stopped: registers can be read; the detach releases it
};

struct target_thread {
  int32_t state;
  int32_t pid;
  int32_t tid;
  char* name;  // comm name, or "unknown"
  regs_x86 regs;
  frame_list* frames;  // null until unwound
  target_thread* next;
  target_thread** prev_link;
  int32_t hold;           // target_thread_hold
  int32_t resume_signal;  // the signal of a signal-delivery stop, passed on at the detach
};

struct target_process {
  int32_t pid;
  char* cmdline;  // program name, or "unknown"
  int32_t crashed_tid;
  regs_x86 crashed_regs;  // the crashed thread's registers at the signal
  const void* siginfo;   // the request's siginfo bytes (i386 siginfo_t)
  tailq_head<target_thread> threads;
  uint32_t thread_count;
  map_list* maps;
  // Its memory (process_memory.h), for the walker and the record writers.
  mem_reader* memory;
};

// Builds the process and its thread list from /proc/PID/task. Returns 0 and
// sets *out, or fails (the driver then exits with status 3): ZV_ERR_NO_MEMORY
// without a log line for the process record or its memory reader; errno / ZV_ERR_SYSCALL or
// ZV_ERR_NO_MEMORY with "PROCESS: load threads failed, errno=%d"; ZV_ERR_NOT_FOUND
// with "PROCESS: crashed thread NOT found".
// crashed_regs are the crashed thread's registers as its crash handler
// captured them; siginfo (kept by reference, may be null) its i386 siginfo_t.
int load_target_process(int32_t pid, int32_t crashed_tid, const regs_x86* crashed_regs,
                        const void* siginfo, target_process** out);

// Seizes and interrupts every thread, then waits for each stop, at most
// THREAD_STOP_WAIT_MS per thread and THREAD_STOP_WAIT_ALL_MS for all
// (thread_stop.h); sets each thread's state and hold. A thread that has not
// stopped by then gets state 3 and "THREAD: wait for stop failed, errno=1005"
// (ZV_ERR_RANGE); one that exited gets state 4. A signal-delivery stop is
// kept as the thread's stop and its signal passed on at the detach; a group
// stop is kept, so the process stays stopped after the detach.
// Remembers the process for release_held_threads.
void attach_threads(target_process* process);

// Command line, thread names, registers (the crashed thread's as given to
// load_target_process, the others' from PTRACE_GETREGS). A seized thread
// that never stopped is left alone (state 3, no registers).
void read_thread_details(target_process* process);

// Releases every thread we hold, in list order: PTRACE_DETACH of a stopped
// thread with its resume_signal; a seized thread whose stop came late is
// taken first and then detached the same way; one still running cannot be
// detached and is released by the kernel when the dumper exits (it then
// keeps no pending stop). Safe in a signal handler and safe to repeat.
void detach_threads(target_process* process);

// detach_threads for the process attach_threads last held, if any: for the
// paths that end the dumper early (its alarm, its own crash, an early exit
// status). Safe in a signal handler.
void release_held_threads();

// The thread with this tid, or null.
target_thread* find_thread(const target_process* process, int32_t tid);

#endif
