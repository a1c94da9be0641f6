/*
 * Starts the dumper on a target process under conditions a test chooses, and reports how it ended.
 * run_dumper_on builds a request, forks, and lets the child arrange its file system, descriptors,
 * signals and limits before the exec; the parent then sends the request through a pipe on standard
 * input. If a hook is set, the parent follows the dumper with ptrace to a chosen system call
 * before letting it run on under a timeout. The functions at the end read /proc to tell what state
 * the target's threads are in.
 */
#include "dumper_launch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sched.h>
#include <stddef.h>
#include <ucontext.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "crash_run.h"
#include "dumper/dump_request.h"
#include "test_files.h"

namespace {

const long kSysWrite = SYS_write;
const long kSysWritev = SYS_writev;

// A system call entry as the traced dumper's registers give it: the
// number and the first two arguments.
struct syscall_entry {
  long number;
  long arg1;
  long arg2;
};

// At an entry stop the accumulator no longer holds the call number, so it is taken from orig_rax
// or orig_eax. The arguments follow each ABI: rdi and rsi on 64-bit, ebx and ecx on 32-bit.
syscall_entry entry_of(const user_regs_struct& regs) {
#if defined(__x86_64__)
  return {static_cast<long>(regs.orig_rax), static_cast<long>(regs.rdi),
          static_cast<long>(regs.rsi)};
#else
  return {regs.orig_eax, regs.ebx, regs.ecx};
#endif
}

// The request is the fixed record followed by the strings without terminators; the receiver can
// split them by string_len, which has the same order. A tombstone path of 20 characters puts 20 in
// string_len[0]. With record_only the lengths are still filled in but the strings are left out, so
// the request stays incomplete.
std::string request_bytes(pid_t pid, int32_t tid, const std::string& tombstone, bool record_only,
                          const dumper_options& options) {
  dump_request_record record;
  memset(&record, 0, sizeof(record));
#if TARGET_ADDR_BITS == 32
  memcpy(record.ucontext, options.ucontext.data(),
         std::min(options.ucontext.size(), sizeof(record.ucontext)));
#else
  // The 64-bit record takes the gregs out of the signal's ucontext.
  memcpy(record.magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record.e_machine = DUMP_REQUEST_OWN_MACHINE;
  record.record_size = DUMP_REQUEST_RECORD_SIZE;
  const size_t gregs_at = offsetof(ucontext_t, uc_mcontext.gregs);
  if (options.ucontext.size() > gregs_at) {
    memcpy(record.mcontext, options.ucontext.data() + gregs_at,
           std::min(options.ucontext.size() - gregs_at, sizeof(gregset_t)));
  }
#endif
  record.pid = pid;
  record.crashed_tid = tid;
  // The first three ints of a Linux siginfo on x86 are the signal, errno and code; code 1 for
  // SIGSEGV is SEGV_MAPERR.
  int32_t siginfo[3] = {SIGSEGV, 0, 1};
  memcpy(record.siginfo, siginfo, sizeof(siginfo));
  // Both times are in microseconds and lie 10 seconds apart, fixed so that runs compare.
  record.crash_time_us = 1700000000000000LL;
  record.start_time_us = 1699999990000000LL;
  record.api_level = 28;
  record.dump_memory_map = 1;
  record.dump_other_threads = 1;
  record.logcat_main_lines = record.logcat_system_lines = record.logcat_events_lines =
      options.logcat_lines;
  if (options.build_id_md5) record.build_id_md5 = 1;
  if (options.every_section) {
    record.build_id_md5 = 1;
    record.dump_open_files = 1;
    record.dump_network_info = 1;
  }
  std::vector<std::string> strings = {tombstone, "os", "kernel", "x86", "zorvat", "linux",
                                      "model", "fingerprint", "com.zorvat.attach", "1.0"};
  for (size_t i = 0; i < strings.size(); i++) {
    record.string_len[i] = static_cast<uint32_t>(strings[i].size());
  }
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
  if (!record_only) {
    for (const std::string& s : strings) bytes += s;
  }
  return bytes;
}

// In the dumper's child before exec: a 4 KiB tmpfs over `dir` in a mount
// namespace of its own, full when `full`. Raw calls only.
bool mount_small(const std::string& dir, bool full) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Where / is a shared mount, the new namespace would pass the tmpfs back to the test's own
  // mounts; making the tree private stops that.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("zv_attach_small", dir.c_str(), "tmpfs", 0, "size=4096") != 0) return false;
  int t = open((dir + "/tombstone.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (t < 0) return false;
  close(t);
  if (full) {
    int f = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char page[4096];
    memset(page, 'f', sizeof(page));
    // With 4 KiB pages the first write takes the one page there is and the second fails, which
    // ends the loop.
    while (f >= 0 && write(f, page, sizeof(page)) > 0) {
    }
    if (f >= 0) close(f);
  }
  return true;
}

// Follows the traced dumper from its exec to the first system call entry
// for which `stop_here` is true; returns true with it stopped there.
bool run_to_syscall(pid_t dumper, const std::function<bool(const user_regs_struct&)>& stop_here) {
  int status = 0;
  // The exec's SIGTRAP.
  if (waitpid(dumper, &status, 0) != dumper || !WIFSTOPPED(status)) return false;
  // Marks system call stops as SIGTRAP | 0x80, so that a real SIGTRAP is not taken for one.
  ptrace(PTRACE_SETOPTIONS, dumper, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD));
  // Entry and exit stops look alike, so they are told apart by counting. The exec's stop comes
  // after that call's exit, hence the next one is an entry; signal stops must not flip the flag.
  bool entry = true;
  int pass = 0;
  for (int stops = 0; stops < 1000000; stops++) {
    if (ptrace(PTRACE_SYSCALL, dumper, nullptr, reinterpret_cast<void*>(static_cast<long>(pass))) != 0) {
      return false;
    }
    if (waitpid(dumper, &status, 0) != dumper || !WIFSTOPPED(status)) return false;
    pass = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(status);  // a signal of its own: pass it on
      continue;
    }
    if (entry) {
      user_regs_struct regs;
      if (ptrace(PTRACE_GETREGS, dumper, nullptr, &regs) != 0) return false;
      if (stop_here(regs)) return true;
    }
    entry = !entry;
  }
  return false;
}

// Fills the pipe until it takes no more, then leaves its description
// blocking again: the dumper inherits that description, flags and all.
bool fill_pipe(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  char block[4096];
  memset(block, 'x', sizeof(block));
  ssize_t n;
  while ((n = write(fd, block, sizeof(block))) > 0) {
  }
  // A last part-block that still fits.
  while (write(fd, block, 1) > 0) {
  }
  // n is still the failed result of the first loop and errno that of the last one-byte write.
  // EAGAIN tells a full pipe from other errors, and it is checked before fcntl can change errno.
  bool full = n < 0 && errno == EAGAIN;
  return fcntl(fd, F_SETFL, flags) == 0 && full;
}

// Runs until this process has used ms of CPU time.
void spend_cpu(int ms) {
  // Spins instead of sleeping, since sleep uses no CPU time. The time used stays on the process
  // across exec, so the dumper starts with it already counted.
  for (;;) {
    timespec used;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    if (used.tv_sec * 1000 + used.tv_nsec / 1000000 >= ms) return;
  }
}

}  // namespace

double monotonic_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A wait status of 0x600 gives "exit 6" and one of 11 gives "signal 11".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

dumper_result run_dumper_on(pid_t pid, const dumper_options& options) {
  dumper_result result;
  std::string dir = make_temp_dir();
  std::string tombstone = dir + "/tombstone.txt";
  std::string log_path = dir + "/log.txt";
  std::string mount_failed = dir + "/mount_failed";
  if (options.room == ROOM_ANY) {
    int t = open(tombstone.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (t < 0) return result;
    close(t);
  } else {
    mkdir((dir + "/small").c_str(), 0755);
    tombstone = dir + "/small/tombstone.txt";
  }
  std::string dumper = options.dumper.empty() ? bin_dir() + "/zvcrash_dumper" : options.dumper;
  std::string request = request_bytes(pid, options.crashed_tid != 0 ? options.crashed_tid : pid,
                                      tombstone, options.endless_request, options);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return result;
  // A standard error that cannot take a line: made here, so that this
  // process holds (and never reads) the read end of the full pipe.
  int err_pipe[2] = {-1, -1};
  if (options.standard_error != STDERR_LOG_FILE) {
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    if (options.standard_error == STDERR_PIPE_NO_READER) {
      close(err_pipe[0]);
      err_pipe[0] = -1;
    } else if (!fill_pipe(err_pipe[1])) {
      close(err_pipe[0]);
      close(err_pipe[1]);
      return result;
    }
  }
  bool traced = static_cast<bool>(options.at_first_write) || static_cast<bool>(options.at_syscall);
  double start = monotonic_ms();
  pid_t child = fork();
  if (child == 0) {
    // Mounted in the child so that the test runner's namespace stays as it is. The marker file,
    // written outside the small directory, is how the parent learns of a failure.
    if (options.room != ROOM_ANY && !mount_small(dir + "/small", options.room == ROOM_NONE)) {
      close(open(mount_failed.c_str(), O_WRONLY | O_CREAT, 0644));
      _exit(126);
    }
    dup2(p[0], STDIN_FILENO);
    if (options.standard_error == STDERR_LOG_FILE) {
      int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err >= 0) dup2(err, STDERR_FILENO);
    } else {
      dup2(err_pipe[1], STDERR_FILENO);
    }
    // Closed after the redirections, since a dup2 onto the same number would open it again.
    for (int fd : options.closed_standard) close(fd);
    // Exactly the table the test names: nothing of the test runner's (a
    // runner's pipes would take the numbers a small limit leaves, and the
    // dynamic loader could not open the dumper's libraries).
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (int fd = 3; fd < 1024; fd++) close(fd);
    }
    // Leaked descriptors, not close-on-exec; over whatever this child no
    // longer needs (its copies of the pipes are close-on-exec anyway).
    for (int fd = 3; fd <= options.inherited_open_to; fd++) {
      // open returns the lowest free number, which may be a closed standard one: with 0 closed it
      // gives 0, which is copied to 3 and closed again, so 0 stays closed.
      int leaked = open("/dev/null", O_RDONLY);
      if (leaked >= 0 && leaked != fd) {
        dup2(leaked, fd);
        close(leaked);
      }
    }
    // Ignored signals and the blocked mask survive exec, unlike handlers, so the dumper starts
    // with both.
    for (int signal_number : options.ignored_signals) signal(signal_number, SIG_IGN);
    if (options.hostile_inheritance) {
      signal(SIGALRM, SIG_IGN);
      sigset_t all;
      sigfillset(&all);
      sigprocmask(SIG_SETMASK, &all, nullptr);
    }
    if (options.before_exec) options.before_exec();
    // Comes after before_exec and the hostile setup, so a chosen mask overrides theirs.
    if (options.mask != MASK_KEPT) {
      sigset_t mask;
      if (options.mask == MASK_FULL) sigfillset(&mask);
      else sigemptyset(&mask);
      sigprocmask(SIG_SETMASK, &mask, nullptr);
    }
    if (options.cpu_spent_ms > 0) spend_cpu(options.cpu_spent_ms);
    // Set last, so that a small limit does not hamper the setup above. Exit 125 means a limit was
    // refused, 126 a failed mount and 127 a failed exec.
    for (const inherited_limit& limit : options.limits) {
      struct rlimit value = {limit.soft, limit.hard};
      if (setrlimit(limit.resource, &value) != 0) _exit(125);
    }
    if (traced) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    char* const argv[] = {const_cast<char*>(dumper.c_str()), nullptr};
    char* const envp[] = {nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  close(p[0]);
  // The read end of a full pipe stays open until the dumper has ended; closing it now would turn a
  // blocking write into a failing one.
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (child < 0) {
    close(p[1]);
    if (err_pipe[0] >= 0) close(err_pipe[0]);
    return result;
  }
  result.started = true;
  bool stdin_closed =
      std::find(options.closed_standard.begin(), options.closed_standard.end(), 0) !=
      options.closed_standard.end();
  bool sent = !stdin_closed &&
              write(p[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
  // For an endless request the write end stays open, so the dumper sees neither the missing
  // strings nor an end of file. Otherwise closing it marks the end of the request.
  if (!options.endless_request || !sent) close(p[1]);

  if (options.at_first_write) {
    // Descriptors up to 2 are left out so that a log line on standard error does not count as the
    // tombstone's first write.
    auto first_write = [](const user_regs_struct& regs) {
      syscall_entry call = entry_of(regs);
      return (call.number == kSysWrite || call.number == kSysWritev) && call.arg1 > 2;
    };
    if (run_to_syscall(child, first_write)) {
      options.at_first_write(child);
    } else {
      ADD_FAILURE() << "the dumper never wrote its tombstone";
    }
    // The dumper is still stopped at the call's entry, with the call not yet carried out;
    // detaching lets it go on.
    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
  } else if (options.at_syscall) {
    auto hook = [&](const user_regs_struct& regs) {
      syscall_entry call = entry_of(regs);
      return options.at_syscall(child, call.number, call.arg1, call.arg2);
    };
    if (!run_to_syscall(child, hook)) ADD_FAILURE() << "the dumper ended before the hook was done";
    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
  }
  if (options.while_running) options.while_running(child);

  int status = 0;
  for (;;) {
    // Polled without blocking, so that the timeout, counted from before the fork, can be enforced.
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) break;
    if (monotonic_ms() - start > options.timeout_ms) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the dumper ran past " << options.timeout_ms << " ms";
      break;
    }
    usleep(2000);
  }
  result.wall_ms = monotonic_ms() - start;
  if (err_pipe[0] >= 0) close(err_pipe[0]);
  if (options.endless_request && sent) close(p[1]);
  result.status = status;
  struct stat st;
  result.mounted = stat(mount_failed.c_str(), &st) != 0;
  // A small tmpfs exists in the child's namespace alone, so its tombstone cannot be read from
  // here.
  if (options.room == ROOM_ANY) result.tombstone = read_file(tombstone);
  result.log = read_file(log_path);
  return result;
}

std::vector<task_status> task_statuses(pid_t pid) {
  std::vector<task_status> out;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    task_status t;
    t.tid = atoi(entry->d_name);
    std::istringstream lines(read_file(task + "/" + entry->d_name + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, 6, "State:") == 0) {
        // "State:\tS (sleeping)" yields 'S'.
        size_t at = line.find_first_not_of(" \t", 6);
        if (at != std::string::npos) t.state = line[at];
      } else if (line.compare(0, 10, "TracerPid:") == 0) {
        t.tracer = atoi(line.c_str() + 10);
      } else if (line.compare(0, 5, "Name:") == 0) {
        size_t at = line.find_first_not_of(" \t", 5);
        t.name = at != std::string::npos ? line.substr(at) : "";
      }
    }
    out.push_back(t);
  }
  closedir(dir);
  return out;
}

::testing::AssertionResult released(pid_t pid, bool group_stopped) {
  // A thread that was just released may take a moment to leave its stop.
  std::string why;
  // 200 tries 5 ms apart give the threads about a second.
  for (int attempt = 0; attempt < 200; attempt++) {
    why.clear();
    std::vector<task_status> tasks = task_statuses(pid);
    // An empty list would otherwise pass the loop below as a success.
    if (tasks.empty()) why = "no threads read";
    for (const task_status& t : tasks) {
      bool stopped = t.state == 'T' || t.state == 't';
      // 'T' is a job-control stop and 't' a tracing stop. A group-stopped process must have every
      // thread back in 'T'; otherwise neither letter is accepted. A remaining tracer is bad in
      // both cases.
      bool bad = t.tracer != 0 || (group_stopped ? t.state != 'T' : stopped);
      if (bad) {
        why += " " + std::to_string(t.tid) + " (" + t.name + ") state " + t.state + " tracer " +
               std::to_string(t.tracer) + ";";
      }
    }
    if (why.empty()) return ::testing::AssertionSuccess();
    usleep(5000);
  }
  return ::testing::AssertionFailure() << "threads of " << pid << ":" << why;
}

bool wait_all_in_state(pid_t pid, char state, int timeout_ms) {
  double end = monotonic_ms() + timeout_ms;
  while (monotonic_ms() < end) {
    std::vector<task_status> tasks = task_statuses(pid);
    // No threads read must not count as all threads being in the state.
    bool all = !tasks.empty();
    for (const task_status& t : tasks) all = all && t.state == state;
    if (all) return true;
    usleep(2000);
  }
  return false;
}
