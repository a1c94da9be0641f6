/*
 * Supplies the system-call side of crash handling: capturing the signal's context, running a child
 * on a pipe, and ending the process. Installation runs ahead of time; in the handler the order is
 * enter, fill, start the dumper, write and close the pipe, wait, die. The one variable kept
 * between calls, g_in_handler, is set at the first signal and never cleared.
 */
#include "crash_request.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER 0x59616d61
#endif

namespace {

const int kFatalSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP, SIGSYS, SIGSTKFLT};

volatile sig_atomic_t g_in_handler = 0;

}  // namespace

int64_t crash_request_now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widening before the multiplication keeps the product in 64 bits even where time_t has 32.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void crash_request_fill(dump_request_record* record, const siginfo_t* info, const void* context) {
  memset(record, 0, sizeof(*record));
  record->crashed_tid = static_cast<int32_t>(syscall(SYS_gettid));
  record->pid = getpid();
  // Copies the smaller of the two sizes; any rest of the field stays zero from the memset.
  memcpy(record->siginfo, info,
         sizeof(record->siginfo) < sizeof(*info) ? sizeof(record->siginfo) : sizeof(*info));
#if defined(__x86_64__)
  // The 64-bit record names its layout and the crashed process's machine,
  // and carries only the head of the machine context: the 23 gregs.
  memcpy(record->magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record->e_machine = DUMP_REQUEST_MACHINE_X86_64;
  record->record_size = DUMP_REQUEST_RECORD_SIZE;
  const mcontext_t& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
  static_assert(sizeof(machine.gregs) == 8 * DUMP_REQUEST_X86_64_GREGS_COUNT, "x86_64 gregs");
  memcpy(record->mcontext, machine.gregs, sizeof(machine.gregs));
#elif defined(__aarch64__)
  // The head of the arm64 machine context: fault_address, regs[31], sp,
  // pc, pstate, 35 words in a row.
  memcpy(record->magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record->e_machine = DUMP_REQUEST_MACHINE_AARCH64;
  record->record_size = DUMP_REQUEST_RECORD_SIZE;
  const mcontext_t& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
  // Counting from fault_address at 0, pstate sits at byte 272, so the copy takes 280 bytes, or 35
  // words of 8.
  static_assert(offsetof(mcontext_t, pstate) + 8 == DUMP_REQUEST_MCONTEXT_SIZE,
                "fault_address to pstate fill the record's machine context");
  memcpy(record->mcontext, &machine, DUMP_REQUEST_MCONTEXT_SIZE);
#else
  // The dumper reads only uc_mcontext.gregs, 20 bytes into the context.
  memcpy(record->ucontext, context, sizeof(record->ucontext));
#endif
}

void crash_request_write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // The caller is not told. If the dumper has gone, the handler's full signal mask holds SIGPIPE
    // back and write fails with EPIPE instead.
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

pid_t crash_request_start_dumper(const char* path, int* request_fd) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (child == 0) {
    // The duplicate does not inherit close-on-exec, so it survives execve while both original pipe
    // ends close. A write end left open in the child would keep it from ever seeing end of input.
    dup2(pipe_fds[0], STDIN_FILENO);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    char* const envp[] = {nullptr};
    execve(path, argv, envp);
    _exit(127);
  }
  // Yama (where enabled) lets only a declared tracer attach to us.
  prctl(PR_SET_PTRACER, child, 0, 0, 0);
  // With no reader left in this process, writing to a dead dumper fails instead of blocking on a
  // full pipe.
  close(pipe_fds[0]);
  *request_fd = pipe_fds[1];
  return child;
}

int crash_request_wait(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int crash_request_install(void (*handler)(int, siginfo_t*, void*)) {
  stack_t ss;
  ss.ss_size = CRASH_REQUEST_ALT_STACK_SIZE;
  // Never freed after success, as the handler may need it at any time. sigaltstack covers only the
  // calling thread.
  ss.ss_sp = malloc(ss.ss_size);
  ss.ss_flags = 0;
  if (ss.ss_sp == nullptr || sigaltstack(&ss, nullptr) != 0) return -1;

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  for (int s : kFatalSignals) {
    if (sigaction(s, &sa, nullptr) != 0) return -1;
  }
  return 0;
}

bool crash_request_enter(int signo) {
  if (g_in_handler) {
    signal(signo, SIG_DFL);
    // The signal is blocked while the handler runs, so it stays pending and kills the process once
    // the handler returns.
    raise(signo);
    return false;
  }
  g_in_handler = 1;
  return true;
}

void crash_request_die(int signo, const siginfo_t* info) {
  signal(signo, SIG_DFL);
  // A bad pointer's SIGSEGV has a positive si_code and recurs by itself; abort's SIGABRT carries
  // SI_TKILL, which is negative, and must be sent again.
  if (info->si_code <= 0) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
}
