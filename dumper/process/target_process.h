// The crashed process as the dumper holds it: its threads, their names and
// registers, and (filled later) its memory map.
#ifndef ZV_DUMPER_PROCESS_TARGET_PROCESS_H
#define ZV_DUMPER_PROCESS_TARGET_PROCESS_H

#include <stdint.h>

#include "common/tailq.h"
#include "dumper/process/regs_x86.h"

struct frame_list;
struct map_list;
struct mem_reader;
struct dump_request;

enum target_thread_state {
  THREAD_STATE_ATTACHED = 0,       // attached, registers read
  THREAD_STATE_NO_REGS = 2,        // reading the registers failed
  THREAD_STATE_ATTACH_FAILED = 3,  // PTRACE_ATTACH failed
  THREAD_STATE_WAIT_FAILED = 4,    // waiting for the stop failed; detached again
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
};

struct target_process {
  int32_t pid;
  char* cmdline;  // program name, or "unknown"
  int32_t crashed_tid;
  const void* ucontext;  // the request's ucontext bytes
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
int load_target_process(const dump_request* request, target_process** out);

// PTRACE_ATTACH and wait for every thread; sets each thread's state.
void attach_threads(target_process* process);

// Command line, thread names, registers (the crashed thread's from the
// request's ucontext, the others' from PTRACE_GETREGS).
void read_thread_details(target_process* process);

// PTRACE_DETACH every thread, in list order, whatever its state.
void detach_threads(target_process* process);

// The thread with this tid, or null.
target_thread* find_thread(const target_process* process, int32_t tid);

#endif
