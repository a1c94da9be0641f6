#include "common/text_file.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "common/output.h"

namespace {

// Reads stop after this many attempts, so that a stream of signals cannot
// keep the loop going.
constexpr int kReadAttempts = 16;

// Terminates text at length (text has room for it), closes fd, and copies
// the text trimmed of surrounding white space into out (cut to
// out_size - 1). Returns 0; the errno of the failed read (or
// ZV_ERR_SYSCALL) when nothing was read; ZV_ERR_MISSING for white space
// alone.
int finish_text_read(int fd, char* text, size_t length, char* out, size_t out_size) {
  text[length] = '\0';
  if (text[0] == '\0') {
    // Nothing read: the failed read's errno, or end of file.
    int code = zv_errno_or_syscall();
    close(fd);
    return code;
  }
  close(fd);

  char* trimmed = trim_space(text);
  if (trimmed[0] == '\0') return ZV_ERR_MISSING;
  size_t trimmed_length = strlen(trimmed);
  if (trimmed_length > out_size - 1) trimmed_length = out_size - 1;
  memcpy(out, trimmed, trimmed_length);
  out[trimmed_length] = '\0';
  return 0;
}

}  // namespace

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
