#include "common/output.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "common/output_buffer.h"
#include "common/safe_format.h"

namespace {

constexpr size_t kLineBuffer = 1024;  // one formatted write: at most 1023 bytes

// Writes what the formatter produced into line (capacity kLineBuffer).
// A text that did not fit is cut to the buffer; when the format ends a line
// the cut text still ends with '\n', so one overlong path cannot run the
// next tombstone line into it.
int write_formatted(int fd, char* line, int result, const char* format) {
  if (result <= 0) return 0;
  size_t length = static_cast<size_t>(result);
  if (length >= kLineBuffer) {
    length = kLineBuffer - 1;
    size_t format_length = strlen(format);
    if (format_length > 0 && format[format_length - 1] == '\n') line[length - 1] = '\n';
  }
  return write_fully(fd, line, length);
}

}  // namespace

int write_fully(int fd, const void* data, size_t length) {
  if (fd < 0) return ZV_ERR_INVALID;
  if (fd == output_buffer_fd()) return length == 0 ? 0 : output_buffer_append(data, length);
  return write_fully_direct(fd, data, length);
}

int write_fully_direct(int fd, const void* data, size_t length) {
  if (fd < 0) return ZV_ERR_INVALID;
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    errno = 0;
    ssize_t written = write(fd, bytes, length);
    if (written > 0) {
      // A short write (pipe, signal after some bytes) carries on with the rest.
      bytes += written;
      length -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    return zv_errno_or_syscall();
  }
  return 0;
}

int write_string(int fd, const char* text) {
  if (fd < 0 || text == nullptr) return ZV_ERR_INVALID;
  size_t length = strlen(text);
  if (length == 0) return 0;
  return write_fully(fd, text, length);
}

int write_format(int fd, const char* format, ...) {
  if (fd < 0 || format == nullptr) return ZV_ERR_INVALID;
  char line[kLineBuffer];
  va_list args;
  va_start(args, format);
  int result = vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return write_formatted(fd, line, result, format);
}

int write_format_safe(int fd, const char* format, ...) {
  if (fd < 0 || format == nullptr) return ZV_ERR_INVALID;
  char line[kLineBuffer];
  va_list args;
  va_start(args, format);
  int result = safe_vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return write_formatted(fd, line, result, format);
}

int parse_int(const char* text, int* out) {
  if (text == nullptr || out == nullptr) return ZV_ERR_INVALID;
  // Strict shape first: strtol alone would accept "+3", " 12" and "12a".
  size_t i = text[0] == '-' ? 1 : 0;
  if (text[i] == '\0' && i == 0) return ZV_ERR_INVALID;
  for (; text[i] != '\0'; ++i) {
    if (text[i] < '0' || text[i] > '9') return ZV_ERR_INVALID;
  }
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text) return ZV_ERR_INVALID;  // a lone '-'
  if (errno == ERANGE && (value == LONG_MAX || value == LONG_MIN)) return ZV_ERR_INVALID;
  if (errno != 0 && value == 0) return ZV_ERR_INVALID;
  // long is wider than int on 64-bit hosts; the ids are 32-bit everywhere.
  if (value > INT_MAX || value < INT_MIN) return ZV_ERR_INVALID;
  *out = static_cast<int>(value);
  return 0;
}

char* trim_space(char* text) {
  if (text == nullptr || text[0] == '\0') return text;
  while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '\0') return text;
  char* last = text + strlen(text) - 1;
  while (last > text && isspace(static_cast<unsigned char>(*last))) --last;
  last[1] = '\0';
  return text;
}
