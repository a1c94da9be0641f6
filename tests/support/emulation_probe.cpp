/*
 * Tries each facility for real, in a forked child or a helper thread, and turns the outcome into
 * null or a sentence naming what is lacking. The public functions at the end go through once,
 * which runs the matching find function on the first call and keeps its answer. The ptrace and
 * process_vm_readv probes share waiting_child as a target that stays alive; the exec probe and
 * half of the /proc probe judge a child by its wait status. Children are reaped before a probe
 * returns.
 */
#include "emulation_probe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "thread_wait.h"

namespace {

// A child that waits, blocked in read(2), until its pipe closes.
struct waiting_child {
  pid_t pid = -1;
  int release = -1;  // the write end: closing it lets the child exit

  waiting_child() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      // While the child held its own copy of the write end, closing release in the parent could
      // never bring this read to end of file.
      close(fds[1]);
      char byte;
      while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(fds[0]);
    release = fds[1];
  }
  ~waiting_child() {
    if (release >= 0) close(release);
    // Without this guard a failed pipe2 or fork would leave pid at -1, and kill(-1, SIGKILL) goes
    // to every process the caller may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The exit code of a child running body, or -1.
template <typename Body>
int child_status(Body body) {
  // Returns the raw wait status, which callers decode with WIFEXITED and WEXITSTATUS; the -1 of a
  // failed fork or wait does not read as a normal exit there. The child leaves through _exit, so
  // it runs none of the test program's exit handlers.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

const char* find_no_ptrace() {
  waiting_child child;
  if (child.pid <= 0) return "cannot start a child to trace";
  // Only ENOSYS from both requests yields the reason; a success or any other errno ends the probe
  // with null.
  for (long request : {static_cast<long>(PTRACE_SEIZE), static_cast<long>(PTRACE_ATTACH)}) {
    errno = 0;
    if (ptrace(static_cast<__ptrace_request>(request), child.pid, nullptr, nullptr) == 0) {
      return nullptr;  // the child's end detaches it
    }
    if (errno != ENOSYS) return nullptr;  // a refusal the test itself reports
  }
  return "qemu-user: ptrace(PTRACE_SEIZE) and ptrace(PTRACE_ATTACH) answer ENOSYS";
}

const char* find_no_process_vm_readv() {
  waiting_child child;
  if (child.pid <= 0) return "cannot start a child to read";
  static const long known = 0x5A5A5A5A;  // the same address in the forked child
  long got = 0;
  iovec local = {&got, sizeof(got)};
  iovec remote = {const_cast<long*>(&known), sizeof(known)};
  errno = 0;
  if (process_vm_readv(child.pid, &local, 1, &remote, 1, 0) < 0 && errno == ENOSYS) {
    return "qemu-user: process_vm_readv answers ENOSYS";
  }
  return nullptr;
}

const char* find_no_exec() {
  // This program, asked to list no tests: on arm64 hardware it runs; under
  // qemu-user without a binfmt_misc registration the host cannot load it.
  int status = child_status([] {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    char self[] = "/proc/self/exe";
    char list[] = "--gtest_list_tests";
    char none[] = "--gtest_filter=-*";
    char* argv[] = {self, list, none, nullptr};
    execv(self, argv);
    return 127;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
  return "qemu-user: cannot exec another program of this architecture";
}

// Entries of /proc/self/task.
int own_task_count() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

struct blocked_reader {
  int fd;
  pid_t tid;
};

void* read_one_byte(void* arg) {
  blocked_reader* reader = static_cast<blocked_reader*>(arg);
  // The release store pairs with the acquire load in shown_call_of_a_reader, where a tid of 0
  // means the thread has not got this far.
  __atomic_store_n(&reader->tid, static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
  char byte;
  while (read(reader->fd, &byte, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// The system call number /proc shows for a thread of this process blocked
// in read(2), once it shows one; -1 when it shows none.
long shown_call_of_a_reader() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  blocked_reader reader = {fds[0], 0};
  pthread_t thread;
  long shown = -1;
  if (pthread_create(&thread, nullptr, read_one_byte, &reader) == 0) {
    wait_until([&] {
      pid_t tid = __atomic_load_n(&reader.tid, __ATOMIC_ACQUIRE);
      if (tid == 0) return false;
      char path[64], text[128];
      snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(tid));
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      ssize_t n = read(fd, text, sizeof(text) - 1);
      close(fd);
      if (n <= 0) return false;
      text[n] = '\0';
      char* end = nullptr;
      long nr = strtol(text, &end, 10);
      if (end == text) return false;  // "running"
      shown = nr;
      return true;
    });
    char byte = 0;
    // The byte ends the thread's read so that the join can return, and the join must precede the
    // return because the thread uses reader on this stack frame.
    ssize_t written = write(fds[1], &byte, 1);
    (void)written;
    pthread_join(thread, nullptr);
  }
  close(fds[0]);
  close(fds[1]);
  return shown;
}

const char* find_foreign_proc_threads() {
  // fork copies only the calling thread, so the child should count exactly 1 however many threads
  // the test program has.
  int status = child_status([] { return own_task_count() == 1 ? 0 : 1; });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "qemu-user: /proc shows the emulator's own host threads and mappings beside the "
           "process's";
  }
  // SYS_read is the number this program was built with: 63 on arm64, while an x86_64 host numbers
  // the same call 0.
  if (shown_call_of_a_reader() != SYS_read) {
    return "qemu-user: /proc/TID/syscall shows the host's system calls, not this "
           "architecture's";
  }
  return nullptr;
}

const char* find_emulator_reports_signals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // A handler set in the test program survives fork and would run here in place of the default
    // fatal action.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    _exit(0);
  }
  // The loop below ends at end of file, which cannot come while this process still holds a write
  // end.
  close(fds[1]);
  std::string said;
  char buffer[256];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (said.empty()) return nullptr;
  // Static because the caller keeps the c_str() pointer for the rest of the program.
  static std::string reason;
  reason = "qemu-user: the emulator writes a line of its own for a fatal signal: " + said;
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return reason.c_str();
}

// Probes run once per program, on first use.
template <const char* (*Find)()>
const char* once() {
  static const char* const reason = Find();
  return reason;
}

}  // namespace

const char* probe_no_ptrace() { return once<find_no_ptrace>(); }
const char* probe_no_process_vm_readv() { return once<find_no_process_vm_readv>(); }
const char* probe_no_exec_of_this_architecture() { return once<find_no_exec>(); }
const char* probe_foreign_proc_threads() { return once<find_foreign_proc_threads>(); }
const char* probe_emulator_reports_signals() { return once<find_emulator_reports_signals>(); }
