// A pid that no process holds any more, for the records of a process
// that is gone.
#ifndef ZV_TESTS_RECORDS_MISC_RECORD_CAPTURE_H
#define ZV_TESTS_RECORDS_MISC_RECORD_CAPTURE_H

#include <sys/wait.h>
#include <unistd.h>

// A pid whose process has exited and been reaped: its /proc entries are
// gone, as they are for a crashed process that disappeared mid-dump.
// Returns -1 when fork fails.
inline pid_t reaped_pid() {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  if (gone > 0) waitpid(gone, nullptr, 0);
  return gone;
}

#endif
