/*
 * Opens a path, starting over whenever a signal interrupts the attempt.
 */
#include "common/file_open.h"

#include <errno.h>
#include <fcntl.h>

int open_retry(const char* path, int flags) {
  int fd;
  do {
    errno = 0;
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
