// The crashed process as the dumper holds it: its /proc, its threads, their
// names and registers, and (filled later) its memory map.
#ifndef ZV_DUMPER_PROCESS_TARGET_PROCESS_H
#define ZV_DUMPER_PROCESS_TARGET_PROCESS_H

#include <stdint.h>

#include "common/tailq.h"
#include "dumper/memory/regs_x86.h"
#include "dumper/process/proc_files.h"

struct frame_list;
struct map_list;
struct mem_reader;

// The crashed thread's registers are its request's and its memory is read
// without a stop, so it keeps state 0 when it cannot be held (another
// tracer has it, ptrace is refused, it does not stop in time); its hold
// says that. It gets 3 or 4 only when it is gone.
enum target_thread_state : int32_t {
  THREAD_STATE_ATTACHED = 0,       // registers read (attached, or the crashed thread's from its request)
  THREAD_STATE_NO_REGS = 2,        // reading the registers failed
  THREAD_STATE_ATTACH_FAILED = 3,  // PTRACE_SEIZE failed, or the thread did not stop in time
  THREAD_STATE_WAIT_FAILED = 4,    // the thread exited before it stopped
};

// What the dumper holds of a thread under ptrace.
enum target_thread_hold : int32_t {
  THREAD_HOLD_NONE = 0,     // not traced by us: never seized, gone, or detached
  THREAD_HOLD_SEIZED = 1,   // seized, but no stop seen: no ptrace request may touch it
  THREAD_HOLD_STOPPED = 2,  // stopped: registers can be read; the detach releases it
};

struct target_thread {
  target_thread_state state;
  int32_t pid;
  int32_t tid;
  char* name;  // comm name, or "unknown"
  target_regs regs;
  frame_list* frames;  // null until unwound
  target_thread* next;
  target_thread** prev_link;
  target_thread_hold hold;
  int32_t resume_signal;  // the signal of a signal-delivery stop, passed on at the detach
};

struct target_process {
  int32_t pid;
  // Its /proc, through which everything reads the process's files; the
  // directory (the leader's or the crashed thread's) is chosen by
  // load_target_process.
  proc_files proc;
  // The exec watch (exec_watch.h), from load_target_process to the end of
  // attach_threads; -1 when there is none.
  int32_t exec_watch;
  char* cmdline;  // program name, or "unknown"
  int32_t crashed_tid;
  target_regs crashed_regs;  // the crashed thread's registers at the signal
  const void* siginfo;   // the request's siginfo bytes (i386 siginfo_t)
  tailq_head<target_thread> threads;
  uint32_t thread_count;
  map_list* maps;
  // Its memory (process_memory.h), for the walker and the record writers.
  // After a program change, a reader of nothing.
  mem_reader* memory;
  // Non-zero when the process replaced its program (an execve in another
  // thread) before its threads were held: the crashed thread and its
  // memory are gone, and no /proc file or memory of the process describes
  // the crash any more (exec_watch.h).
  int32_t program_changed;
};

// Builds the process and its thread list from /proc/PID/task, reading
// below proc_root (null: /proc; tests give a tree shaped like it,
// proc_files.h). Returns 0 and sets *out, or fails (the driver then exits
// with status 3): ZV_ERR_NO_MEMORY without a log line for the process
// record or its memory reader; ZV_ERR_NO_ROOM without one for a proc_root
// too long; errno / ZV_ERR_SYSCALL or ZV_ERR_NO_MEMORY with "PROCESS: load
// threads failed, errno=%d"; ZV_ERR_NOT_FOUND with "PROCESS: crashed
// thread NOT found".
// crashed_regs are the crashed thread's registers as its crash handler
// captured them; siginfo (kept by reference, may be null) its i386 siginfo_t.
// Before the threads are listed, opens the exec watch (exec_watch.h) on the
// crashed thread's address space, which attach_threads checks and closes.
// On a failure everything built so far is released (*out is not set).
// Once the threads are known, chooses the directory of the process's /proc
// files (proc_files_select with the crashed thread), before anything reads
// them: a leader that has exited shows them empty, the crashed thread's
// copies are whole.
int load_target_process(int32_t pid, int32_t crashed_tid, const target_regs* crashed_regs,
                        const void* siginfo, const char* proc_root, target_process** out);

// Seizes and interrupts every thread under the seize guard
// (seize_guard.h), then waits for each stop, at most THREAD_STOP_WAIT_MS
// per thread and THREAD_STOP_WAIT_ALL_MS for all (thread_stop.h); sets each
// thread's state and hold. A thread that has not stopped by then gets
// state 3 and "THREAD: wait for stop failed, errno=1005" (ZV_ERR_RANGE);
// one that exited gets state 4; a seize that blocked for
// SEIZE_GUARD_WAIT_MS gives "THREAD: ptrace SEIZE blocked, errno=1005" and
// state 3 for that thread and every one after it. The crashed thread keeps
// state 0 unless it is gone; a failed seize of it is logged as "THREAD:
// ptrace SEIZE of the crashed thread failed, errno=%d".
// A signal-delivery stop is kept as the thread's stop and its signal passed
// on at the detach; a group stop is kept, so the process stays stopped after
// the detach.
// When the process replaced its program meanwhile, logs "PROCESS: program
// changed during the dump", sets program_changed, releases every thread it
// holds (the new program's included), marks all threads gone (state 4) and
// makes `memory` a reader of nothing.
// Remembers the process for release_held_threads.
void attach_threads(target_process* process);

// Command line, thread names, registers (the crashed thread's as given to
// load_target_process, the others' from PTRACE_GETREGS). A seized thread
// that never stopped is left alone (state 3, no registers). After a program
// change nothing is read from the process: the names and the command line
// are "unknown" (they would be the new program's).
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
