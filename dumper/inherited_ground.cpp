#include "dumper/inherited_ground.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/file_open.h"

namespace {

// close_range(first, last, flags) has one number on every architecture;
// bionic wraps it only from API level 34, older kernels answer ENOSYS.
constexpr long SYSCALL_CLOSE_RANGE = 436;

// The counted loop's end when the limit reads as infinite (Linux caps the
// descriptor table at fs.nr_open, 1048576 by default).
constexpr rlim_t kCountedCloseMax = 1 << 20;

void raise_soft_limit(int resource) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(resource, &limit);
}

bool close_range_from(int first) {
  return syscall(SYSCALL_CLOSE_RANGE, static_cast<unsigned>(first), ~0u, 0u) == 0;
}

// Needs one free descriptor for the listing itself; a table that is full
// to the limit leaves the counted loop.
bool close_listed_from(int first) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int own = dirfd(dir);
  // /proc lists a descriptor table in number order and resumes after the
  // last number it gave, so closing while listing skips nothing.
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
    close(static_cast<int>(fd));
  }
  closedir(dir);
  return true;
}

void close_counted_from(int first) {
  struct rlimit limit;
  rlim_t end = kCountedCloseMax;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end) end = limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; fd++) close(static_cast<int>(fd));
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

ground_close_method close_descriptors_from(int first, ground_close_method method) {
  if (method <= GROUND_CLOSE_RANGE && close_range_from(first)) return GROUND_CLOSE_RANGE;
  if (method <= GROUND_CLOSE_LISTED && close_listed_from(first)) return GROUND_CLOSE_LISTED;
  close_counted_from(first);
  return GROUND_CLOSE_COUNTED;
}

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
  close_descriptors_from(3, GROUND_CLOSE_RANGE);
  fill_standard_descriptors();
}

bool descriptor_room_is_tight() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur < static_cast<rlim_t>(GROUND_DESCRIPTORS_NEEDED);
}
