// The dumper on processes whose threads are hard to stop or to release:
// a vfork parent, a frozen cgroup, a signal storm, a process the app had
// stopped itself, and every way the dumper ends. After each run every
// thread of the target is checked in /proc/PID/task/*/status: untraced,
// and stopped only if it was stopped before.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dumper_launch.h"
#include "crash_run.h"
#include "dumper/dump_request.h"
#include "dumper/process/target_process.h"
#include "tests/support/request_process.h"
#include "dumper/process/thread_stop.h"
#include "park_target.h"
#include "report_arch.h"
#include "test_files.h"

namespace {

const char kRule[] = "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n";
const char kStopFailed[] = "THREAD: wait for stop failed, errno=1005";

bool start_target(const std::vector<std::string>& args, park_target* target) {
  std::vector<std::string> argv = {bin_dir() + "/zv_attach_target"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  bool ok = start_park_program(argv, target, &error);
  if (!ok) ADD_FAILURE() << error;
  return ok;
}

// The other-threads block of the thread, from its rule to the next.
std::string block_of(const std::string& tombstone, pid_t tid) {
  size_t at = tombstone.find(", tid: " + std::to_string(tid) + ", name: ");
  if (at == std::string::npos) return "";
  size_t start = tombstone.rfind(kRule, at);
  size_t end = tombstone.find(kRule, at);
  if (start == std::string::npos) start = at;
  return tombstone.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The kernel's own view of a thread blocked in a system call, from
// /proc/PID/task/TID/syscall ("NR ARG1 ... ARG6 SP PC"): the registers that
// hold its stack pointer, pc and first three arguments, by their names in
// the report, and their values. Empty when the thread is in no call.
#if defined(__x86_64__)
const char* const kSyscallArguments[] = {"rdi", "rsi", "rdx"};
#else
const char* const kSyscallArguments[] = {"ebx", "ecx", "edx"};
#endif
std::map<std::string, unsigned long long> syscall_registers(pid_t pid, pid_t tid) {
  std::map<std::string, unsigned long long> out;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" +
                                  std::to_string(tid) + "/syscall"));
  std::vector<unsigned long long> words;
  std::string word;
  while (in >> word) words.push_back(strtoull(word.c_str(), nullptr, 0));
  if (words.size() != 9) return out;
  for (int i = 0; i < 3; i++) out[kSyscallArguments[i]] = words[1 + i];
  out[this_report_arch().sp_register] = words[7];
  out[this_report_arch().pc_register] = words[8];
  return out;
}

// Every "NAME VALUE" register of a thread's block in the report.
std::map<std::string, unsigned long long> reported_registers(const std::string& block) {
  std::map<std::string, unsigned long long> out;
  static const std::regex pair("([a-z][a-z0-9]*) +(" + hex_word_pattern() + ")(?= |$)");
  size_t at = block.find("\n" + first_register_line());
  if (at == std::string::npos) return out;
  std::string rows = block.substr(at + 1, block.find("\n\n", at) - at - 1);
  std::istringstream lines(rows);
  std::string line;
  while (std::getline(lines, line)) {
    for (std::sregex_iterator m(line.begin(), line.end(), pair), end; m != end; ++m) {
      out[(*m)[1]] = strtoull((*m)[2].str().c_str(), nullptr, 16);
    }
  }
  return out;
}

// The thread's registers in the report are those the kernel shows for its
// blocked call, read before the dumper ran (the dumper's stop interrupts
// the call and changes none of them).
void expect_registers_of_blocked_call(const std::string& block,
                                      const std::map<std::string, unsigned long long>& kernel) {
  ASSERT_EQ(kernel.size(), 5u) << "no blocked call to compare with";
  std::map<std::string, unsigned long long> reported = reported_registers(block);
  for (const auto& reg : kernel) {
    ASSERT_EQ(reported.count(reg.first), 1u) << reg.first << "\n" << block;
    EXPECT_EQ(reported[reg.first], reg.second) << reg.first << "\n" << block;
  }
}

// --- Threads that cannot stop ---------------------------------------------

// What a loaded machine may add to the dumper's stop waits, however late it
// schedules this process: the bounds below tell the dumper's own waits from
// a wait too many, not how fast the machine is.
constexpr double kLoadedMachineMs = 1000;
// Enough stuck threads that their own waits in a row would overrun the
// shared bound by far more than that.
constexpr int kManyStuck = 16;

// Times attach_threads in this process on a target with `stuck` vfork
// parents, and checks what it made of every thread.
double attach_with_vfork_parents(int stuck) {
  park_target target;
  if (!start_target({"vfork", std::to_string(stuck)}, &target)) return -1;
  static dump_request request;
  memset(&request, 0, sizeof(request));
  request.record.pid = target.pid;
  request.record.crashed_tid = target.pid;
  target_process* process = nullptr;
  if (load_target_from_request(&request, &process) != 0) return -1;
  double start = monotonic_ms();
  attach_threads(process);
  double took = monotonic_ms() - start;
  read_thread_details(process);
  int given_up = 0;
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    bool vfork = std::string(t->name).compare(0, 5, "vfork") == 0;
    if (vfork) {
      EXPECT_EQ(t->state, THREAD_STATE_ATTACH_FAILED) << t->name;
      EXPECT_EQ(t->hold, THREAD_HOLD_SEIZED) << t->name;
      given_up++;
    } else {
      EXPECT_EQ(t->state, THREAD_STATE_ATTACHED) << t->name;
      EXPECT_EQ(t->hold, THREAD_HOLD_STOPPED) << t->name;
    }
  }
  EXPECT_EQ(given_up, stuck);
  detach_threads(process);
  // The vfork parents stay seized until the tracer exits (the dumper
  // does); the others are free.
  for (const task_status& t : task_statuses(target.pid)) {
    bool vfork = t.name.compare(0, 5, "vfork") == 0;
    EXPECT_NE(t.state, 't') << t.name;
    EXPECT_EQ(t.tracer, vfork ? getpid() : 0) << t.name;
  }
  // This process stays: as their tracer it must reap the seized threads
  // before the target can be reaped.
  kill(target.pid, SIGKILL);
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (t->hold == THREAD_HOLD_SEIZED) waitpid(t->tid, nullptr, __WALL);
  }
  stop_park_target(&target);
  return took;
}

TEST(AttachBounds, AVforkParentIsGivenUpAfterItsOwnWait) {
  static_assert(THREAD_STOP_WAIT_MS + kLoadedMachineMs < THREAD_STOP_WAIT_ALL_MS,
                "its own wait must be told from the shared bound");
  double took = attach_with_vfork_parents(1);
  EXPECT_GE(took, THREAD_STOP_WAIT_MS - 5);
  EXPECT_LT(took, THREAD_STOP_WAIT_MS + kLoadedMachineMs)
      << "given up at its own bound, and the other threads stopped at once";
}

TEST(AttachBounds, ManyStuckThreadsShareOneBound) {
  static_assert(kManyStuck * THREAD_STOP_WAIT_MS > THREAD_STOP_WAIT_ALL_MS + 2 * kLoadedMachineMs,
                "the stuck threads' own waits must overrun the shared bound");
  double took = attach_with_vfork_parents(kManyStuck);
  EXPECT_GE(took, THREAD_STOP_WAIT_ALL_MS - 5);
  EXPECT_LT(took, THREAD_STOP_WAIT_ALL_MS + kLoadedMachineMs);
}

TEST(AttachE2e, VforkParentIsReportedWithoutRegistersAndTheRunGoesOn) {
  park_target target;
  ASSERT_TRUE(start_target({"vfork", "1"}, &target));
  pid_t stuck = target.tids["vfork-1"];
  pid_t parked = target.tids["park-1"];
  std::map<std::string, unsigned long long> kernel = syscall_registers(target.pid, parked);
  dumper_result run = run_dumper_on(target.pid, {});
  ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
  EXPECT_LT(run.wall_ms, 10000);
  EXPECT_NE(run.log.find(kStopFailed), std::string::npos) << run.log;
  std::string block = block_of(run.tombstone, stuck);
  EXPECT_EQ(block, std::string(kRule) + "pid: " + std::to_string(target.pid) + ", tid: " +
                       std::to_string(stuck) + ", name: vfork-1  >>> " +
                       bin_dir() + "/zv_attach_target <<<\n")
      << run.tombstone;
  expect_registers_of_blocked_call(block_of(run.tombstone, parked), kernel);
  // The dumper is gone: nothing of it is left on the vfork parent either.
  EXPECT_TRUE(released(target.pid));
  EXPECT_EQ(stop_park_target(&target), 0);
}

// The cgroup v2 mount point, or "".
std::string cgroup2_root() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    return point;
  }
  return "";
}

bool write_text(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

TEST(AttachE2e, FrozenCgroupIsDumpedAndLeftFrozenButUntraced) {
  std::string root = cgroup2_root();
  if (root.empty()) GTEST_SKIP() << "no cgroup v2 mount here";
  std::string group = root + "/zv_attach_" + std::to_string(getpid());
  if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup under " << root;
  struct stat st;
  if (stat((group + "/cgroup.freeze").c_str(), &st) != 0) {
    rmdir(group.c_str());
    GTEST_SKIP() << "this kernel's cgroup v2 has no freezer";
  }
  park_target target;
  ASSERT_TRUE(start_target({"plain", "3"}, &target));
  bool frozen = write_text(group + "/cgroup.procs", std::to_string(target.pid)) &&
                write_text(group + "/cgroup.freeze", "1");
  for (double give_up = monotonic_ms() + 10000; frozen;) {
    if (read_file(group + "/cgroup.events").find("frozen 1") != std::string::npos) break;
    if (monotonic_ms() > give_up) frozen = false;
    usleep(1000);
  }
  if (!frozen) {
    kill(target.pid, SIGKILL);
    stop_park_target(&target);
    rmdir(group.c_str());
    GTEST_SKIP() << "the cgroup could not be frozen";
  }
  dumper_result run = run_dumper_on(target.pid, {});
  EXPECT_EQ(describe_status(run.status), "exit 0") << run.log;
  // Frozen threads either stop for us or are given up within the bounds.
  EXPECT_LT(run.wall_ms, THREAD_STOP_WAIT_ALL_MS + 8000.0);
  EXPECT_NE(run.tombstone.find("pid: " + std::to_string(target.pid)), std::string::npos);
  EXPECT_TRUE(released(target.pid));
  write_text(group + "/cgroup.freeze", "0");
  // Thawed, the process runs on and ends normally.
  EXPECT_TRUE(wait_all_in_state(target.pid, 'S', 5000));
  EXPECT_EQ(stop_park_target(&target), 0);
  for (int i = 0; i < 1000 && rmdir(group.c_str()) != 0; i++) usleep(1000);
}

// --- A process the app had stopped itself ---------------------------------

TEST(AttachE2e, GroupStopBeforeTheCrashIsKept) {
  park_target target;
  ASSERT_TRUE(start_target({"plain", "3"}, &target));
  kill(target.pid, SIGSTOP);
  ASSERT_TRUE(wait_all_in_state(target.pid, 'T', 5000));
  std::map<std::string, std::map<std::string, unsigned long long>> kernel;
  for (const char* role : {"park-1", "park-2", "park-3"}) {
    kernel[role] = syscall_registers(target.pid, target.tids[role]);
  }
  dumper_result run = run_dumper_on(target.pid, {});
  ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
  // Stopped threads can be read: every one has its registers.
  for (const char* role : {"park-1", "park-2", "park-3"}) {
    SCOPED_TRACE(role);
    expect_registers_of_blocked_call(block_of(run.tombstone, target.tids[role]), kernel[role]);
  }
  EXPECT_TRUE(released(target.pid, true)) << "the app's own stop stays";
  kill(target.pid, SIGCONT);
  EXPECT_TRUE(wait_all_in_state(target.pid, 'S', 5000));
  EXPECT_TRUE(released(target.pid));
  EXPECT_EQ(stop_park_target(&target), 0);
}

// --- A signal storm, and every way the dumper ends ------------------------

struct storm_counts {
  long rt_sent = -1, rt_received = -2, usr1_sent = -1, usr1_received = -1, usr1_after_end = -1;
};

// Ends the storm target and reads what its victim received.
storm_counts end_storm(park_target* target, const std::string& result_path) {
  storm_counts c;
  int status = stop_park_target(target);
  EXPECT_EQ(status, 0);
  std::string text = read_file(result_path);
  sscanf(text.c_str(), "rt_sent %ld rt_received %ld usr1_sent %ld usr1_received %ld usr1_after_end %ld",
         &c.rt_sent, &c.rt_received, &c.usr1_sent, &c.usr1_received, &c.usr1_after_end);
  return c;
}

enum end_path { END_NORMAL, END_NO_PROCESS, END_HEADER, END_RECORDS, END_ALARM, END_CRASH };

struct end_case {
  const char* label;
  end_path path;
  const char* status;
};

// True when SIGALRM is pending for the process.
bool alarm_pending(pid_t pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 7, "ShdPnd:") != 0 && line.compare(0, 7, "SigPnd:") != 0) continue;
    unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
    if (mask & (1ULL << (SIGALRM - 1))) return true;
  }
  return false;
}

class DumperEnd : public ::testing::TestWithParam<end_case> {};

TEST_P(DumperEnd, LeavesNoThreadStoppedOrTracedAndNoSignalLost) {
  const end_case& c = GetParam();
  std::string result = make_temp_dir() + "/storm.txt";
  park_target target;
  ASSERT_TRUE(start_target({"storm", result}, &target));
  dumper_options options;
  bool held = false;
  auto hold_check = [&](pid_t dumper) {
    std::vector<task_status> tasks = task_statuses(target.pid);
    held = !tasks.empty();
    for (const task_status& t : tasks) held = held && t.tracer == dumper && t.state == 't';
  };
  switch (c.path) {
    case END_NORMAL:
      break;
    case END_NO_PROCESS:
      options.crashed_tid = 0x7ffffff0;
      break;
    case END_HEADER:
    case END_RECORDS:
      if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
      options.room = c.path == END_HEADER ? ROOM_NONE : ROOM_ONE_PAGE;
      break;
    case END_ALARM:
      // The alarm comes due while the dumper holds every thread.
      options.dumper = bin_dir() + "/zv_dumper_short_alarm";
      options.at_first_write = [&](pid_t dumper) {
        hold_check(dumper);
        for (int i = 0; i < 1000 * (ZV_SHORT_ALARM_SECONDS + 10) && !alarm_pending(dumper); i++) {
          usleep(1000);
        }
        EXPECT_TRUE(alarm_pending(dumper));
      };
      break;
    case END_CRASH:
      // A fatal signal from outside meets the self-crash handler, as a
      // fault inside the dumper would.
      options.at_first_write = [&](pid_t dumper) {
        hold_check(dumper);
        kill(dumper, SIGSEGV);
      };
      break;
  }
  dumper_result run = run_dumper_on(target.pid, options);
  if (!run.mounted) GTEST_SKIP() << "unshare or mounting a tmpfs failed here";
  EXPECT_EQ(describe_status(run.status), c.status) << run.log;
  if (options.at_first_write) {
    EXPECT_TRUE(held) << "the dumper held every thread";
  }
  EXPECT_TRUE(released(target.pid));
  storm_counts counts = end_storm(&target, result);
  EXPECT_GT(counts.rt_sent, 0);
  EXPECT_EQ(counts.rt_received, counts.rt_sent) << "a real-time signal was lost";
  EXPECT_GT(counts.usr1_after_end, 0) << "the victim takes the flood once the dumper is gone";
  if (c.path == END_CRASH) {
    EXPECT_NE(run.tombstone.find("dumper has crashed (signal: 11, code: 0)"), std::string::npos)
        << run.tombstone.substr(0, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DumperEnd,
    ::testing::Values(end_case{"Normal", END_NORMAL, "exit 0"},
                      end_case{"ProcessNotLoadable", END_NO_PROCESS, "exit 3"},
                      end_case{"HeaderNotWritten", END_HEADER, "exit 5"},
                      end_case{"RecordsFailed", END_RECORDS, "exit 6"},
                      end_case{"Alarm", END_ALARM, "signal 14"},
                      end_case{"OwnCrash", END_CRASH, "signal 11"}),
    [](const auto& info) { return std::string(info.param.label); });

// Two threads flood a third while the dumper attaches: the first stop it
// sees is often the flood's, not its own. Repeated to meet that race.
class SignalStorm : public ::testing::TestWithParam<int> {};

TEST_P(SignalStorm, NothingIsLeftStoppedAndNoSignalIsLost) {
  for (int round = 0; round < 8; round++) {
    std::string result = make_temp_dir() + "/storm.txt";
    park_target target;
    ASSERT_TRUE(start_target({"storm", result}, &target));
    dumper_result run = run_dumper_on(target.pid, {});
    EXPECT_EQ(describe_status(run.status), "exit 0") << run.log;
    EXPECT_TRUE(released(target.pid)) << "round " << round;
    storm_counts counts = end_storm(&target, result);
    EXPECT_EQ(counts.rt_received, counts.rt_sent) << "round " << round;
    EXPECT_GT(counts.usr1_after_end, 0) << "round " << round;
    EXPECT_EQ(count_of(run.tombstone, kRule), 4u) << run.tombstone;
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, SignalStorm, ::testing::Range(0, 5));

// --- The alarm, whatever the dumper inherits ------------------------------

TEST(RunAlarm, FiresThoughTheStarterBlockedAndIgnoredIt) {
  park_target target;
  ASSERT_TRUE(start_target({"plain", "1"}, &target));
  dumper_options options;
  options.dumper = bin_dir() + "/zv_dumper_short_alarm";
  options.hostile_inheritance = true;
  options.endless_request = true;
  options.timeout_ms = 1000 * (ZV_SHORT_ALARM_SECONDS + 20);
  dumper_result run = run_dumper_on(target.pid, options);
  EXPECT_EQ(describe_status(run.status), "signal 14") << run.log;
  EXPECT_GE(run.wall_ms, 1000.0 * ZV_SHORT_ALARM_SECONDS - 50);
  EXPECT_LT(run.wall_ms, 1000.0 * ZV_SHORT_ALARM_SECONDS + 5000);
  EXPECT_TRUE(released(target.pid));
  EXPECT_EQ(stop_park_target(&target), 0);
}

// The production program: once running, SIGALRM is caught and neither
// blocked nor ignored, and the self-crash guard's signals are not blocked.
TEST(RunAlarm, TheDumperTakesItsSignalsBackAtStart) {
  park_target target;
  ASSERT_TRUE(start_target({"plain", "1"}, &target));
  dumper_options options;
  options.hostile_inheritance = true;
  options.endless_request = true;
  std::string status_text;
  options.while_running = [&](pid_t dumper) {
    std::string path = "/proc/" + std::to_string(dumper) + "/status";
    for (int i = 0; i < 5000; i++) {
      status_text = read_file(path);
      size_t at = status_text.find("SigCgt:");
      if (at != std::string::npos &&
          (strtoull(status_text.c_str() + at + 7, nullptr, 16) & (1ULL << (SIGALRM - 1)))) {
        break;
      }
      usleep(1000);
    }
    kill(dumper, SIGKILL);
  };
  dumper_result run = run_dumper_on(target.pid, options);
  auto mask = [&](const char* field) {
    size_t at = status_text.find(field);
    return at == std::string::npos ? ~0ULL
                                   : strtoull(status_text.c_str() + at + strlen(field), nullptr, 16);
  };
  const unsigned long long alarm_bit = 1ULL << (SIGALRM - 1);
  EXPECT_TRUE(mask("SigCgt:") & alarm_bit) << status_text;
  EXPECT_FALSE(mask("SigIgn:") & alarm_bit) << status_text;
  unsigned long long blocked = mask("SigBlk:");
  for (int s : {SIGALRM, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP, SIGSYS, SIGSTKFLT}) {
    EXPECT_FALSE(blocked & (1ULL << (s - 1))) << "signal " << s << "\n" << status_text;
  }
  EXPECT_EQ(describe_status(run.status), "signal 9");
  EXPECT_EQ(stop_park_target(&target), 0);
}

}  // namespace
