/*
 * Gives tests a ptrace-stopped child process to examine, and kills and reaps it afterwards.
 */
#include "stopped_child.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t stopped_child_start() {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  if (child < 0) return -1;
  if (ptrace(PTRACE_ATTACH, child, nullptr, nullptr) != 0) {
    stopped_child_stop(child);
    return -1;
  }
  int status = 0;
  // PTRACE_ATTACH does not wait for the stop, so this wait ensures the child has stopped before
  // the caller uses it.
  if (waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) {
    stopped_child_stop(child);
    return -1;
  }
  return child;
}

void stopped_child_stop(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGKILL);
  waitpid(child, nullptr, __WALL);
}

target_addr addr_of(const void* p) { return static_cast<target_addr>(reinterpret_cast<uintptr_t>(p)); }
