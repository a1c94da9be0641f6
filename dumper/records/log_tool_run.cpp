#include "dumper/records/log_tool_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/descriptor_close.h"
#include "common/error.h"

namespace {

// The exit status of a child whose exec failed; nobody reads it, since the
// tool's status is not examined, but it must not look like the tool's.
constexpr int LOG_TOOL_EXEC_FAILED = 127;

// The process groups of the runs in progress, for the signal handlers; 0
// marks a free slot. Runs start on the main thread and may end on another.
volatile sig_atomic_t g_running_groups[LOG_TOOL_RUNS_MAX] = {};

int free_slot() {
  for (int i = 0; i < LOG_TOOL_RUNS_MAX; ++i) {
    if (__atomic_load_n(&g_running_groups[i], __ATOMIC_SEQ_CST) == 0) return i;
  }
  return -1;
}

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A descriptor at 3 or above for fd (the one given when it already is).
// Descriptors 0 to 2 are about to be replaced, and dup2 onto itself would
// keep a close-on-exec flag.
int above_standard(int fd) { return fd > 2 ? fd : fcntl(fd, F_DUPFD, 3); }

// In the child: nothing of the dumper but the pipe goes into the tool (the
// tombstone least of all), whatever was not marked close-on-exec.
void close_the_rest() { close_descriptors_from(3, CLOSE_BY_RANGE); }

// In the child, from fork to exec. Only system calls: this is a copy of
// the dumper that must not flush its buffers or run its handlers.
[[noreturn]] void exec_tool(int pipe_read, int pipe_write, const char* path, char* const argv[]) {
  setpgid(0, 0);
  close(pipe_read);
  int out = above_standard(pipe_write);
  int input = above_standard(open("/dev/null", O_RDWR));
  int error = input;
  if (input < 0) {
    // No /dev/null (a bare chroot): standard input is a pipe that is at its
    // end already, and standard error one that nobody reads, so a
    // complaint ends the tool by SIGPIPE instead of reaching anyone.
    int empty[2], unread[2];
    if (pipe(empty) != 0 || pipe(unread) != 0) _exit(LOG_TOOL_EXEC_FAILED);
    close(empty[1]);
    close(unread[0]);
    input = above_standard(empty[0]);
    error = above_standard(unread[1]);
  }
  if (out < 0 || input < 0 || error < 0) _exit(LOG_TOOL_EXEC_FAILED);
  if (dup2(input, 0) < 0 || dup2(out, 1) < 0 || dup2(error, 2) < 0) _exit(LOG_TOOL_EXEC_FAILED);
  close_the_rest();
  // The tool gets a plain start: exec resets caught signals, but signals
  // the dumper ignores (SIGPIPE among them) and its blocked mask would
  // carry over. With SIGPIPE at its default a daemon that writes after we
  // closed the pipe dies instead of writing on.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(path, argv);
  _exit(LOG_TOOL_EXEC_FAILED);
}

}  // namespace

int log_tool_start(log_tool_run* run, const char* path, char* const argv[]) {
  run->pid = 0;
  run->output = -1;
  run->slot = -1;
  run->deadline_ns = monotonic_ns() + static_cast<int64_t>(LOG_TOOL_DEADLINE_MS) * 1000000;
  // A run the handlers could not kill must not start.
  int slot = free_slot();
  if (slot < 0) return ZV_ERR_RANGE;
  // A tool that is not there would only fail its exec in the child: the
  // same empty output without the fork, the child's start and its reaping,
  // which are most of a dump's fixed cost where there is no log tool. Only
  // a name that plainly does not exist is skipped; anything else (a file
  // the dumper may not execute, say) is left for exec to decide.
  if (access(path, F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) return errno;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return zv_errno_or_syscall();

  // Plain fork, not vfork or posix_spawn: the child has setup of its own to
  // do (its group, the descriptors, the signal state) that posix_spawn can
  // only partly say on older bionic (no closefrom action) and that a vfork
  // child, sharing the dumper's memory and stack, must not run while the
  // dumper's handlers could. The dumper is small, so the copy costs little
  // next to the tool's own start.
  //
  // The alarm stays blocked until the group is known to its handler, so
  // that an alarm in between cannot leave the tool running.
  sigset_t alarm_only, previous;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarm_only, &previous);
  pid_t pid = fork();
  if (pid == 0) exec_tool(ends[0], ends[1], path, argv);
  int saved = errno;
  if (pid > 0) {
    // Also here: whichever of the two runs first, the group exists before
    // anything is sent to it. The child's own call may already have made
    // it, or it may have exec'd (EACCES): both are fine.
    setpgid(pid, pid);
    __atomic_store_n(&g_running_groups[slot], pid, __ATOMIC_SEQ_CST);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return saved != 0 ? saved : ZV_ERR_SYSCALL;
  }
  run->pid = pid;
  run->output = ends[0];
  run->slot = slot;
  return 0;
}

log_tool_read_result log_tool_read(log_tool_run* run, char* buffer, size_t size, size_t* count) {
  if (run->output < 0) return LOG_TOOL_READ_END;
  for (;;) {
    int64_t left_ns = run->deadline_ns - monotonic_ns();
    if (left_ns <= 0) return LOG_TOOL_READ_LATE;
    // Rounded up: a poll that wakes a little early only loops once more.
    int timeout_ms = static_cast<int>((left_ns + 999999) / 1000000);
    pollfd wait_for = {run->output, POLLIN, 0};
    int ready = poll(&wait_for, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return LOG_TOOL_READ_END;
    if (ready == 0) continue;  // the deadline is checked above
    ssize_t n = read(run->output, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return LOG_TOOL_READ_END;
    *count = static_cast<size_t>(n);
    return LOG_TOOL_READ_DATA;
  }
}

void log_tool_stop(log_tool_run* run) {
  if (run->pid > 0) {
    // Also when the output ended: a tool that closed it may still run, and
    // what it left in its group must not outlive the dumper. A member that
    // called setsid left the group; it finds the pipe closed below and dies
    // of SIGPIPE at its next write.
    kill(-run->pid, SIGKILL);
    // Cleared before the reap, so a handler never kills a group whose
    // number the system may already have given to someone else.
    if (run->slot >= 0) __atomic_store_n(&g_running_groups[run->slot], 0, __ATOMIC_SEQ_CST);
    run->slot = -1;
  }
  if (run->output >= 0) close(run->output);
  run->output = -1;
  if (run->pid > 0) {
    // Dead by SIGKILL, so this returns as soon as the kernel has it gone.
    // Only this pid: the crashed process's threads are the dumper's
    // tracees, and their stops are not this wait's to take.
    while (waitpid(run->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  run->pid = 0;
}

void log_tool_kill_running() {
  for (int i = 0; i < LOG_TOOL_RUNS_MAX; ++i) {
    pid_t group = __atomic_load_n(&g_running_groups[i], __ATOMIC_SEQ_CST);
    if (group > 0) kill(-group, SIGKILL);
  }
}
