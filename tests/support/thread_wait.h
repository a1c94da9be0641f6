// Waiting for what another thread of the test does, as an event rather
// than a time: a test that interrupts a blocking call sends its signal
// once the thread sleeps in that call, however late a loaded machine
// schedules it.
#ifndef ZV_TESTS_SUPPORT_THREAD_WAIT_H
#define ZV_TESTS_SUPPORT_THREAD_WAIT_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// How long a wait may take before the test gives up: a failure bound
// only, far beyond what a loaded machine needs.
const double THREAD_WAIT_GIVE_UP_MS = 10000;

inline double thread_wait_now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// True while the thread of this process sleeps in system call nr (or
// other_nr): the kernel shows the call of a thread that is not running.
inline bool thread_sleeps_in(pid_t tid, long nr, long other_nr = -1) {
  char path[64], text[128];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char* end = nullptr;
  long got = strtol(text, &end, 10);
  return end != text && (got == nr || got == other_nr);
}

// Polls until done() holds; false when THREAD_WAIT_GIVE_UP_MS passed first.
template <typename Done>
bool wait_until(Done done) {
  double give_up = thread_wait_now_ms() + THREAD_WAIT_GIVE_UP_MS;
  while (!done()) {
    if (thread_wait_now_ms() > give_up) return false;
    timespec pause = {0, 100 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

#endif
