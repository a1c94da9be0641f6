// Runs the real dumper on a live target process from a hand-made request,
// the way a crash handler would (request on a pipe, an existing tombstone),
// with what the end-to-end tests vary: the dumper build, what it inherits
// (descriptors, limits, signal mask and dispositions, standard error),
// a request that never ends, a tombstone on a small private tmpfs, and a
// pause at its first tombstone write while it holds the threads. Then reads
// /proc/PID/task/*/status of the target.
#ifndef ZV_TESTS_SUPPORT_DUMPER_LAUNCH_H
#define ZV_TESTS_SUPPORT_DUMPER_LAUNCH_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

enum tombstone_room {
  ROOM_ANY = 0,     // a file in a fresh temp directory
  ROOM_ONE_PAGE,    // alone on a 4 KiB tmpfs: the header fits, the report not (exit 6)
  ROOM_NONE,        // on a 4 KiB tmpfs that is full (exit 5)
};

// Where the dumper's standard error leads.
enum stderr_kind {
  STDERR_LOG_FILE = 0,    // a file, read back into dumper_result::log
  STDERR_PIPE_NO_READER,  // a pipe whose read end is closed
  STDERR_PIPE_FULL,       // a pipe filled to the brim that nobody reads
};

// The signal mask the dumper is started with.
enum mask_kind {
  MASK_KEPT = 0,  // this process's
  MASK_EMPTY,
  MASK_FULL,      // every signal blocked
};

struct inherited_limit {
  int resource;  // RLIMIT_*
  rlim_t soft;
  rlim_t hard;
};

struct dumper_options {
  std::string dumper;        // default: bin/zvcrash_dumper
  int32_t crashed_tid = 0;   // default: the target's pid
  bool endless_request = false;  // send the record only and keep the pipe open
  // Start it the way a crash handler's child would be: every signal
  // blocked and SIGALRM ignored.
  bool hostile_inheritance = false;
  tombstone_room room = ROOM_ANY;
  bool build_id_md5 = false;  // the request asks for the libraries' MD5s
  // What else the crash handler's process hands on across the exec.
  std::vector<int> closed_standard;  // among 0-2; with 0 closed no request is sent
  int inherited_open_to = 0;         // when 3 or more: descriptors 3..N open (/dev/null)
  std::vector<inherited_limit> limits;  // set after the descriptors are opened
  mask_kind mask = MASK_KEPT;
  std::vector<int> ignored_signals;
  stderr_kind standard_error = STDERR_LOG_FILE;
  int cpu_spent_ms = 0;  // process CPU time spent before the exec (RLIMIT_CPU counts it)
  // The request: the crashed thread's context (its ucontext as the crash
  // handler's signal gave it, of which the i386 record takes the first 228
  // bytes and the 64-bit record the gregs; empty: zeros), and every
  // switch on (MD5, open files, network) besides the memory map and the
  // other threads.
  std::vector<uint8_t> ucontext;
  bool every_section = false;
  // Called with the dumper stopped at its first write to a descriptor
  // above 2 (the tombstone), holding the threads; the dumper then goes on.
  std::function<void(pid_t dumper)> at_first_write;
  // Called once the dumper runs, with its pid (for reading its /proc).
  std::function<void(pid_t dumper)> while_running;
  // The request's line count for each of the three log buffers.
  uint32_t logcat_lines = 0;
  // Run in the dumper's child before the exec, before the limits and mask
  // are set (raw calls only: a namespace, a working directory, a filter).
  std::function<void()> before_exec;
  // Called at each system call entry of the dumper, traced from its exec,
  // with the call's number and first two arguments, until it returns true;
  // the dumper waits there during the call and then goes on untraced.
  std::function<bool(pid_t dumper, long number, long arg1, long arg2)> at_syscall;
  int timeout_ms = 60000;    // SIGKILL after this
};

struct dumper_result {
  bool started = false;
  bool mounted = true;       // false: the small tmpfs could not be made
  int status = -1;           // waitpid status
  double wall_ms = 0;
  std::string tombstone;     // ROOM_ANY only
  std::string log;           // its standard error (the log on Linux)
};

dumper_result run_dumper_on(pid_t pid, const dumper_options& options);

// "exit N" / "signal N".
std::string describe_status(int status);

struct task_status {
  pid_t tid = 0;
  char state = '?';
  pid_t tracer = -1;
  std::string name;
};
std::vector<task_status> task_statuses(pid_t pid);

// Every thread of pid untraced, and none in a stop ('T' or 't'), or with
// group_stopped every one in 'T' (the stop the app was in before).
::testing::AssertionResult released(pid_t pid, bool group_stopped = false);

// Waits up to timeout_ms for every thread of pid to show state.
bool wait_all_in_state(pid_t pid, char state, int timeout_ms);

double monotonic_ms();

#endif
