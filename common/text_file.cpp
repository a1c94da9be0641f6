#include "common/text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "common/file_open.h"
#include "common/output.h"

namespace {

// Reads stop after this many attempts, so that a stream of signals cannot
// keep the loop going.
constexpr int kReadAttempts = 16;

}  // namespace

int read_text_file(const char* path, char* out, size_t out_size) {
  if (path == nullptr || out == nullptr || out_size == 0) return ZV_ERR_INVALID;
  int fd = open_retry(path, O_RDONLY | O_CLOEXEC);
  return read_text_fd(fd, out, out_size);
}

int read_text_fd(int fd, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) {
    if (fd >= 0) close(fd);
    return ZV_ERR_INVALID;
  }
  if (fd < 0) return zv_errno_or_syscall();

  char text[TEXT_FILE_MAX + 1];
  size_t length = 0;
  for (int attempt = 0; attempt < kReadAttempts && length < TEXT_FILE_MAX; ++attempt) {
    errno = 0;
    ssize_t got = read(fd, text + length, TEXT_FILE_MAX - length);
    if (got > 0) {
      length += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    int code = zv_errno_or_syscall();
    close(fd);
    return code;
  }
  return finish_text_read(fd, text, length, out, out_size);
}
