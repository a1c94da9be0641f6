#include "dumper/inherited_ground.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/descriptor_close.h"
#include "common/file_open.h"

namespace {

void raise_soft_limit(int resource) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(resource, &limit);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

// A closed descriptor among 0-2 is the lowest free number when the ones
// below it are open, so a plain open lands on it.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (is_open(fd)) continue;
    int opened = open_retry("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) close(opened);
    // No /dev/null (a bare chroot): another open one of 1 and 2 keeps the
    // number taken. Descriptor 0 stays closed then: without it there is no
    // request, and the run ends before the tombstone is opened.
    for (int other = 1; fd != 0 && other <= 2; other++) {
      if (other != fd && is_open(other) && dup2(other, fd) == fd) break;
    }
  }
}

}  // namespace

void make_inherited_ground() {
  raise_soft_limit(RLIMIT_CPU);
  raise_soft_limit(RLIMIT_FSIZE);
  raise_soft_limit(RLIMIT_NOFILE);

  // A reader that went away or a file-size limit ends a write with EPIPE or
  // EFBIG, which the writers report; their signals would end the dumper
  // mid-section instead.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  // Before anything of ours is opened: what the app leaked or forgot to
  // mark close-on-exec is not ours to read, and it fills the table.
  close_descriptors_from(3, CLOSE_BY_RANGE);
  fill_standard_descriptors();
}

bool descriptor_room_is_tight() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur < static_cast<rlim_t>(GROUND_DESCRIPTORS_NEEDED);
}
