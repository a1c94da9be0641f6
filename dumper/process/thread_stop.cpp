#include "dumper/process/thread_stop.h"

#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>

#ifndef PTRACE_EVENT_STOP
#define PTRACE_EVENT_STOP 128
#endif

namespace {

// Poll intervals while a stop is late: short at first (a busy machine only
// delays the stop a little), then longer, so that a thread that never stops
// costs a few hundred wakeups at most.
const long kFirstPollNs = 50 * 1000;
const long kLongestPollNs = 2 * 1000 * 1000;

}  // namespace

thread_stop_kind thread_stop_classify(int status, int32_t* resume_signal) {
  *resume_signal = 0;
  if (WIFEXITED(status) || WIFSIGNALED(status)) return THREAD_STOP_GONE;
  if (!WIFSTOPPED(status)) return THREAD_STOP_NONE;
  int sig = WSTOPSIG(status);
  if ((status >> 16) == PTRACE_EVENT_STOP) {
    // A seized thread reports both our interrupt and a group stop this way;
    // the stop signal tells them apart (SIGTRAP for the interrupt).
    bool group = sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
    return group ? THREAD_STOP_GROUP : THREAD_STOP_INTERRUPT;
  }
  if ((status >> 16) != 0) return THREAD_STOP_INTERRUPT;  // an event we never asked for
  // The thread stopped to have a signal delivered: it is held there, and
  // the detach delivers the signal as it came (suppressing it now and
  // sending it again later would change its sender, and a tracer that dies
  // while holding it loses it).
  *resume_signal = sig;
  return THREAD_STOP_SIGNAL;
}

int64_t thread_stop_now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int thread_stop_interrupt(int32_t tid) {
  return ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 ? 0 : errno;
}

bool thread_stop_gone(int32_t tid) {
  siginfo_t info;
  info.si_pid = 0;
  info.si_code = 0;
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(tid), &info,
               WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return true;
  return info.si_pid == tid &&
         (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

thread_stop_kind thread_stop_wait(int32_t tid, int64_t deadline_ms, int32_t* resume_signal) {
  *resume_signal = 0;
  long pause_ns = kFirstPollNs;
  for (;;) {
    int status = 0;
    // __WALL: the threads are clones, which a plain waitpid would not see.
    pid_t r = waitpid(tid, &status, __WALL | WNOHANG);
    if (r == tid) {
      thread_stop_kind kind = thread_stop_classify(status, resume_signal);
      if (kind != THREAD_STOP_NONE) return kind;
      continue;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return THREAD_STOP_GONE;
    }
    if (thread_stop_now_ms() >= deadline_ms) return THREAD_STOP_NONE;
    timespec pause = {0, pause_ns};
    nanosleep(&pause, nullptr);
    if (pause_ns < kLongestPollNs) pause_ns *= 2;
  }
}
