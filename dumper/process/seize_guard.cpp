#include "dumper/process/seize_guard.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>

#include "common/error.h"
#include "dumper/process/target_process.h"
#include "dumper/process/thread_stop.h"

namespace {

target_process* volatile g_process = nullptr;
volatile sig_atomic_t g_on = 0;
volatile sig_atomic_t g_in_seize = 0;
volatile int64_t g_seize_start_ms = 0;
sigjmp_buf g_env;

struct sigaction g_saved_chld;
struct sigaction g_saved_alrm;
sigset_t g_saved_mask;
// The mask while the guard is on (both signals taken), to return to after
// a jump out of the handler, which runs with both blocked.
sigset_t g_guard_mask;
itimerval g_saved_timer;
int64_t g_begin_ms = 0;

bool is_death(const siginfo_t& info) {
  return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}

// Only system calls that are safe in a signal handler. WNOWAIT: a waitid
// that selects exits still reports (and would take) a tracee's ptrace stop,
// so a death is first seen without taking anything, then reaped.
void reap_dead_tracees() {
  target_process* process = g_process;
  if (process == nullptr) return;
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (t->hold == THREAD_HOLD_NONE || t->tid == process->pid) continue;
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, static_cast<id_t>(t->tid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
      continue;
    }
    if (info.si_pid != t->tid || !is_death(info)) continue;
    int status = 0;
    waitpid(t->tid, &status, WNOHANG | __WALL);
    t->state = THREAD_STATE_WAIT_FAILED;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t->hold = THREAD_HOLD_NONE;
  }
}

void on_guard_signal(int) {
  int saved_errno = errno;
  reap_dead_tracees();
  // The jump leaves only the seize system call, which holds nothing in
  // user space; anywhere else the flag is off.
  if (g_in_seize && thread_stop_now_ms() - g_seize_start_ms >= SEIZE_GUARD_WAIT_MS) {
    g_in_seize = 0;
    errno = saved_errno;
    siglongjmp(g_env, 1);
  }
  errno = saved_errno;
}

int64_t timeval_us(const timeval& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

}  // namespace

int seize_guard_begin(target_process* process) {
  if (g_on) return 0;
  g_process = process;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_guard_signal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGCHLD);
  sigaddset(&action.sa_mask, SIGALRM);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;

  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGCHLD);
  sigaddset(&both, SIGALRM);
  // Nothing is delivered while the actions and the timer change hands.
  sigprocmask(SIG_BLOCK, &both, &g_saved_mask);
  if (sigaction(SIGCHLD, &action, &g_saved_chld) != 0) {
    int code = errno;
    sigprocmask(SIG_SETMASK, &g_saved_mask, nullptr);
    return code;
  }
  if (sigaction(SIGALRM, &action, &g_saved_alrm) != 0) {
    int code = errno;
    sigaction(SIGCHLD, &g_saved_chld, nullptr);
    sigprocmask(SIG_SETMASK, &g_saved_mask, nullptr);
    return code;
  }
  itimerval tick;
  tick.it_interval.tv_sec = 0;
  tick.it_interval.tv_usec = SEIZE_GUARD_TICK_MS * 1000;
  tick.it_value = tick.it_interval;
  g_begin_ms = thread_stop_now_ms();
  if (setitimer(ITIMER_REAL, &tick, &g_saved_timer) != 0) {
    int code = errno;
    sigaction(SIGALRM, &g_saved_alrm, nullptr);
    sigaction(SIGCHLD, &g_saved_chld, nullptr);
    sigprocmask(SIG_SETMASK, &g_saved_mask, nullptr);
    return code;
  }
  g_guard_mask = g_saved_mask;
  sigdelset(&g_guard_mask, SIGCHLD);
  sigdelset(&g_guard_mask, SIGALRM);
  g_on = 1;
  sigprocmask(SIG_SETMASK, &g_guard_mask, nullptr);
  return 0;
}

int seize_guard_seize(int32_t tid) {
  if (!g_on) return ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0 ? 0 : errno;
  if (sigsetjmp(g_env, 0) != 0) {
    sigprocmask(SIG_SETMASK, &g_guard_mask, nullptr);
    return ZV_ERR_RANGE;
  }
  g_seize_start_ms = thread_stop_now_ms();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_in_seize = 1;
  long r = ptrace(PTRACE_SEIZE, tid, nullptr, nullptr);
  int code = errno;
  g_in_seize = 0;
  return r == 0 ? 0 : code;
}

void seize_guard_end() {
  if (!g_on) return;
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGCHLD);
  sigaddset(&both, SIGALRM);
  sigprocmask(SIG_BLOCK, &both, nullptr);
  itimerval off;
  memset(&off, 0, sizeof(off));
  setitimer(ITIMER_REAL, &off, nullptr);
  // A tick that fired after the last delivery must not reach the alarm's
  // own handler, which would end the run.
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGALRM)) {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    timespec none = {0, 0};
    sigtimedwait(&alarm_only, nullptr, &none);
  }
  sigaction(SIGALRM, &g_saved_alrm, nullptr);
  sigaction(SIGCHLD, &g_saved_chld, nullptr);
  int64_t left_us = timeval_us(g_saved_timer.it_value);
  if (left_us > 0) {
    left_us -= (thread_stop_now_ms() - g_begin_ms) * 1000;
    if (left_us <= 0) left_us = 1;  // it ran out meanwhile: fire at once
    itimerval rest;
    rest.it_interval = g_saved_timer.it_interval;
    rest.it_value.tv_sec = static_cast<time_t>(left_us / 1000000);
    rest.it_value.tv_usec = static_cast<suseconds_t>(left_us % 1000000);
    setitimer(ITIMER_REAL, &rest, nullptr);
  }
  g_on = 0;
  g_process = nullptr;
  sigprocmask(SIG_SETMASK, &g_saved_mask, nullptr);
}
