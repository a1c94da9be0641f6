// Starts and stops zv_park_target (tests/e2e/unwind_oracle/park_target.c): a
// 32-bit process whose threads are parked at known depths, so that gdb,
// eu-stack and our own frame walker can be compared on the same process.
//
// The intended flow of an unwinder test:
//   1. start_park_target({}, &target, &error): every role parked; target.tids
//      maps each role to its thread id.
//   2. gdb_backtraces(target.pid, &gdb) (gdb_oracle.h) while nobody else is
//      attached; gdb detaches on exit and the threads stay parked.
//   3. The dumper's own code attaches: a dump_request with record.pid =
//      target.pid and record.crashed_tid = a tid (for the bad_call/bad_jump
//      roles, record.ucontext = target.ucontexts[role], as a crash handler
//      would send it), load_target_process, attach_threads,
//      read_thread_details, map_list_load, unwind_thread per thread,
//      detach_threads.
//   4. Compare each thread's frames with gdb's (compare_frame_names) and
//      with park_expected_chain(role) (match_expected_chain).
//   5. stop_park_target(&target), or let the destructor do it.
#ifndef ZV_TESTS_SUPPORT_PARK_TARGET_H
#define ZV_TESTS_SUPPORT_PARK_TARGET_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Depth of the "deep" role's recursion: deep_recurse appears this many
// times, more than the walker's 256-frame limit.
constexpr int PARK_DEEP_DEPTH = 320;
// The bad-pc roles fault at this pc; bad_jump's stack top holds
// PARK_BAD_RETURN. Neither address is ever mapped.
constexpr uint32_t PARK_BAD_PC = 0x2000;
constexpr uint32_t PARK_BAD_RETURN = 0x13;
// gdb's name for a signal trampoline frame; in expected chains it stands
// for the trampoline whatever the unwinder calls it.
extern const char PARK_SIGNAL_FRAME[];

struct park_target {
  pid_t pid = -1;
  int stdin_fd = -1;  // closing it makes the target exit 0
  std::map<std::string, pid_t> tids;  // role -> thread id
  // bad_call/bad_jump: the first 228 bytes of the i386 ucontext the SIGSEGV
  // handler received (the layout of dump_request_record.ucontext).
  std::map<std::string, std::vector<uint8_t>> ucontexts;

  park_target() = default;
  park_target(const park_target&) = delete;
  park_target& operator=(const park_target&) = delete;
  ~park_target();
};

// Every role the target knows, "main" first.
const std::vector<std::string>& park_all_roles();

// Runs bin/zv_park_target with the roles (empty: all; "main" is always
// there) and waits up to 20 s for every thread to block in its final
// system call. Returns true with *target filled; false with *error set and
// the child stopped.
bool start_park_target(const std::vector<std::string>& roles, park_target* target,
                       std::string* error);

// The same for another program that reports as zv_park_target does
// ("thread TID ROLE" lines, then "ready PID"): argv[0] is its path.
bool start_park_program(const std::vector<std::string>& argv, park_target* target,
                        std::string* error);

// Closes the target's standard input and reaps it (SIGKILL after 5 s).
// Returns the waitpid status, or -1 when there was no target.
int stop_park_target(park_target* target);

// The names the role's frames show, innermost first, starting at the first
// of the program's own frames (the C library and vdso frames above it are
// not part of the chain): "" is an unnamed frame (a pc in no mapping or in
// the /dev/zero code), PARK_SIGNAL_FRAME the signal trampoline. Frames
// below the chain (the C library's thread start) are not checked.
std::vector<std::string> park_expected_chain(const std::string& role);

// Full path of a fixture file in the build's bin directory
// ("libzv_park_mini.so", "zv_park_target", ...).
std::string park_file(const std::string& name);

#endif
