#include "common/descriptor_close.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// close_range(first, last, flags) has one number on every architecture;
// bionic wraps it only from API level 34, and kernels before 5.9 answer
// ENOSYS.
constexpr long SYSCALL_CLOSE_RANGE = 436;
// linux_dirent64: d_ino and d_off (64 bits each), d_reclen (16 bits),
// d_type (8 bits), then the NUL-terminated name.
constexpr size_t DIRENT64_RECLEN_OFFSET = 16;
constexpr size_t DIRENT64_NAME_OFFSET = 19;

// The counted loop's end when the limit reads as infinite (Linux caps the
// descriptor table at fs.nr_open, 1048576 by default).
constexpr rlim_t kCountedCloseMax = 1 << 20;

bool close_by_range(int first) {
  return syscall(SYSCALL_CLOSE_RANGE, static_cast<unsigned>(first), ~0u, 0u) == 0;
}

bool close_by_listing(int first) {
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // /proc lists a descriptor table in number order and resumes after the
  // last number it gave, so closing while listing skips nothing.
  char batch[1024];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, batch, sizeof(batch));
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      uint16_t reclen;
      memcpy(&reclen, batch + at + DIRENT64_RECLEN_OFFSET, sizeof(reclen));
      if (reclen == 0) break;
      const char* name = batch + at + DIRENT64_NAME_OFFSET;
      int fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        else fd = fd * 10 + (*c - '0');
      }
      if (number && fd >= first && fd != dir) close(fd);
      at += reclen;
    }
  }
  close(dir);
  return true;
}

void close_by_count(int first) {
  struct rlimit limit;
  rlim_t end = kCountedCloseMax;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end) end = limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; fd++) close(static_cast<int>(fd));
}

}  // namespace

descriptor_close_method close_descriptors_from(int first, descriptor_close_method from) {
  if (from <= CLOSE_BY_RANGE && close_by_range(first)) return CLOSE_BY_RANGE;
  if (from <= CLOSE_BY_LISTING && close_by_listing(first)) return CLOSE_BY_LISTING;
  close_by_count(first);
  return CLOSE_BY_COUNT;
}
