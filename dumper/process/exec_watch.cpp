#include "dumper/process/exec_watch.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "dumper/process/proc_files.h"
#include "dumper/process/thread_stop.h"

namespace {

// Between two looks while the old address space settles.
const long kSettlePollNs = 1000 * 1000;

// One byte at address 0: almost never mapped, so a live address space
// answers EIO without copying anything, and a gone one answers 0.
ssize_t probe(int fd) {
  char byte;
  ssize_t n;
  do {
    n = pread(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

int exec_watch_open(const proc_files* files, int32_t tid) {
  return proc_open_thread(files, tid, "mem");
}

bool exec_watch_replaced(const proc_files* files, int watch, int settle_ms) {
  if (watch < 0) return false;
  int64_t deadline = thread_stop_now_ms() + settle_ms;
  ssize_t old_space;
  while ((old_space = probe(watch)) != 0 && thread_stop_now_ms() < deadline) {
    timespec pause = {0, kSettlePollNs};
    nanosleep(&pause, nullptr);
  }
  close(watch);
  if (old_space != 0) return false;
  // A zombie's mem reads nothing either: only a live process has a new one.
  int now = proc_open_thread(files, files->pid, "mem");
  if (now < 0) return false;
  ssize_t new_space = probe(now);
  close(now);
  return new_space != 0;
}
