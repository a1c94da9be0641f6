// What a process may do here that a test depends on, probed once per test
// program. Under a user-mode emulator (qemu-user runs the arm64 suites on
// an x86_64 host) ptrace and process_vm_readv answer ENOSYS, another
// program of the guest's architecture cannot be executed, and /proc shows
// the emulator's own host threads and the host's system calls. A test that
// needs one of these skips with the reason, not by the build: the same
// binary on arm64 hardware runs it.
#ifndef ZV_TESTS_SUPPORT_EMULATION_PROBE_H
#define ZV_TESTS_SUPPORT_EMULATION_PROBE_H

#include <gtest/gtest.h>

// Each returns null when the facility works here, else the reason a test
// needing it skips.

// PTRACE_SEIZE and PTRACE_ATTACH of a child of this process.
const char* probe_no_ptrace();
// process_vm_readv of a child of this process.
const char* probe_no_process_vm_readv();
// A child of this process executing this same program.
const char* probe_no_exec_of_this_architecture();
// A single-threaded child sees itself alone in /proc/self/task, and a
// thread sleeping in read(2) shows that call in /proc/self/task/TID/syscall.
const char* probe_foreign_proc_threads();
// A child killed by a signal it does not handle writes nothing.
const char* probe_emulator_reports_signals();

// Skips the test (or, in SetUpTestSuite, the suite) with the probe's reason.
#define SKIP_UNLESS_PROBE(probe)                               \
  do {                                                         \
    if (const char* zv_skip_reason = (probe)()) {              \
      GTEST_SKIP() << zv_skip_reason;                          \
    }                                                          \
  } while (0)

#endif
