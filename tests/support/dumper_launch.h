// Runs the real dumper on a live target process from a hand-made request,
// the way a crash handler would (request on a pipe, an existing tombstone),
// with what the end-to-end tests vary: the dumper build, what it inherits,
// a request that never ends, a tombstone on a small private tmpfs, and a
// pause at its first tombstone write while it holds the threads. Then reads
// /proc/PID/task/*/status of the target.
#ifndef ZV_TESTS_SUPPORT_DUMPER_LAUNCH_H
#define ZV_TESTS_SUPPORT_DUMPER_LAUNCH_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

enum tombstone_room {
  ROOM_ANY = 0,     // a file in a fresh temp directory
  ROOM_ONE_PAGE,    // alone on a 4 KiB tmpfs: the header fits, the report not (exit 6)
  ROOM_NONE,        // on a 4 KiB tmpfs that is full (exit 5)
};

struct dumper_options {
  std::string dumper;        // default: bin/zvcrash_dumper
  int32_t crashed_tid = 0;   // default: the target's pid
  bool endless_request = false;  // send the record only and keep the pipe open
  // Start it the way a crash handler's child would be: every signal
  // blocked and SIGALRM ignored.
  bool hostile_inheritance = false;
  tombstone_room room = ROOM_ANY;
  // Called with the dumper stopped at its first write to a descriptor
  // above 2 (the tombstone), holding the threads; the dumper then goes on.
  std::function<void(pid_t dumper)> at_first_write;
  // Called once the dumper runs, with its pid (for reading its /proc).
  std::function<void(pid_t dumper)> while_running;
  // Called at each system call entry of the dumper, traced from its exec,
  // with the call's number and first two arguments, until it returns true;
  // the dumper waits there during the call and then goes on untraced.
  std::function<bool(pid_t dumper, long number, long arg1, long arg2)> at_syscall;
  // Run in the dumper's child just before the exec (raw calls only).
  std::function<void()> in_child;
  // The crashed thread's ucontext for the request (as a crash handler
  // sends it; at most the record's 228 bytes); empty: all zero.
  std::vector<uint8_t> ucontext;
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
