// A thread of the crashed process runs another program while the dumper
// seizes the threads. The dumper is held at its k-th PTRACE_SEIZE while
// the target's "exec" thread execs, so the race is the same every run: the
// threads seized before are killed by the exec and stay zombies until the
// dumper reaps them, and the exec holds the lock the next seize waits for.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "crash_run.h"
#include "dumper/process/seize_guard.h"
#include "dumper/records/record_sequence.h"
#include "dumper_launch.h"
#include "park_target.h"
#include "report_arch.h"
#include "test_files.h"

namespace {

const char kChangedLog[] = "PROCESS: program changed during the dump";

std::string cmdline_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The exec has run (the new program's command line is there), or it waits
// in the kernel for the dumper's zombies: every other thread is dead and
// the exec thread sleeps uninterruptibly.
bool exec_underway(pid_t pid, pid_t exec_tid) {
  if (cmdline_of(pid).find(" after") != std::string::npos) return true;
  std::vector<task_status> tasks = task_statuses(pid);
  bool waiting = !tasks.empty();
  for (const task_status& t : tasks) {
    waiting = waiting && (t.tid == exec_tid ? t.state == 'D' : t.state == 'Z');
  }
  return waiting;
}

struct exec_case {
  const char* name;
  const char* crashed_role;
  int exec_at_seize;  // the dumper's seize (1 = its first) during which the exec runs
};

// Which thread the exec leaves the leader's pid to, and whether the
// crashed thread was seized (and killed under the dumper) or not yet.
const exec_case kCases[] = {
    // main and park-1 seized: park-1 is the dumper's zombie; the exec
    // waits for it while the dumper's seize of the exec thread waits for
    // the exec.
    {"crashed thread seized, then killed by the exec", "park-1", 3},
    // The same, the crashed thread being the leader, whose pid the exec
    // thread takes over.
    {"crashed leader seized, then killed by the exec", "main", 3},
    // Nothing seized yet: the exec is done before the first seize, which
    // takes the new program's thread.
    {"exec before the first seize", "park-1", 1},
};

TEST(ExecDuringSeize, DumperEndsSoonSaysSoAndHoldsNothingOfTheNewProgram) {
  for (const exec_case& c : kCases) {
    SCOPED_TRACE(c.name);
    park_target target;
    std::string error;
    ASSERT_TRUE(start_park_program({park_file("zv_exec_target"), "4"}, &target, &error)) << error;
    pid_t exec_tid = target.tids["exec"];

    dumper_options options;
    options.crashed_tid = target.tids[c.crashed_role];
    int seizes = 0;
    bool underway = false;
    double resumed_ms = 0;
    options.at_syscall = [&](pid_t, long number, long request, long) {
      if (number != SYS_ptrace || request != PTRACE_SEIZE || ++seizes < c.exec_at_seize) {
        return false;
      }
      EXPECT_EQ(1, write(target.stdin_fd, "x", 1));
      double end = monotonic_ms() + 10000;
      while (!(underway = exec_underway(target.pid, exec_tid)) && monotonic_ms() < end) {
        usleep(1000);
      }
      resumed_ms = monotonic_ms();
      return true;
    };
    dumper_result r = run_dumper_on(target.pid, options);
    double after_resume_ms = monotonic_ms() - resumed_ms;
    ASSERT_TRUE(underway) << "the exec never ran";

    // Well within the run alarm (30 s): the seize guard's bound is
    // SEIZE_GUARD_WAIT_MS and the exec here ends as soon as it is let.
    EXPECT_EQ("exit 0", describe_status(r.status)) << r.log;
    EXPECT_LT(after_resume_ms, 4.0 * SEIZE_GUARD_WAIT_MS) << r.log;
    printf("[ measured ] %s: %.1f ms from the exec to the dumper's end\n", c.name, after_resume_ms);
    EXPECT_NE(r.log.find(kChangedLog), std::string::npos) << r.log;

    const std::string& t = r.tombstone;
    std::string identity = "pid: " + std::to_string(target.pid) +
                           ", tid: " + std::to_string(options.crashed_tid) +
                           ", name: unknown  >>> unknown <<<\n";
    EXPECT_NE(t.find(identity), std::string::npos) << t;
    size_t changed = t.find(PROGRAM_CHANGED_LINE);
    ASSERT_NE(changed, std::string::npos) << t;
    // The crash handler's registers follow (all zero in this request), and
    // nothing that the new program's memory or /proc files would tell.
    const std::string zero_register = first_register_line() + "000000";
    EXPECT_EQ(0u, t.compare(changed + strlen(PROGRAM_CHANGED_LINE), zero_register.size(),
                             zero_register))
        << t;
    for (const char* absent : {"backtrace:", "stack:", "memory near ", "memory map:", "open files:",
                               "memory info:", "--- --- ---", "Abort message"}) {
      EXPECT_EQ(t.find(absent), std::string::npos) << absent << "\n" << t;
    }

    // The process now runs the new program, untouched.
    EXPECT_NE(cmdline_of(target.pid).find(" after"), std::string::npos);
    EXPECT_TRUE(released(target.pid));
  }
}

}  // namespace
