#include "dumper/records/file_lines_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/output.h"
#include "common/text_escape.h"

namespace {

constexpr size_t kLinePiece = 512;

// "  RECORD\n" in one write. Kernel tables carry names of the crashed
// process (socket paths in /proc/PID/net/unix are written raw): control
// bytes other than the tables' own tabs are escaped. The escaped record
// always fits, so none is cut.
int write_record(int fd, const char* text) {
  char line[2 + (kLinePiece - 1) * TEXT_ESCAPE_MAX_UNIT + 2];
  line[0] = ' ';
  line[1] = ' ';
  size_t length = 2 + text_escape(line + 2, sizeof(line) - 3, text, TEXT_ESCAPE_KEEP_TAB);
  line[length] = '\n';
  return write_fully(fd, line, length + 1);
}

}  // namespace

int write_file_lines(int fd, const char* path, const char* title, size_t limit) {
  int file;
  do {
    file = open(path, O_RDONLY | O_CLOEXEC);
  } while (file < 0 && errno == EINTR);
  return write_file_lines_fd(fd, file, title, limit);
}

int write_file_lines_text(int fd, const char* text, size_t length, const char* title,
                          size_t limit) {
  int result = write_string(fd, title);
  size_t count = 0;
  char line[kLinePiece];
  size_t position = 0;
  while (result == 0 && position < length) {
    // The pieces fgets would hand out: through a newline, or the buffer's
    // size less one.
    size_t take = length - position < sizeof(line) - 1 ? length - position : sizeof(line) - 1;
    const void* newline = memchr(text + position, '\n', take);
    if (newline != nullptr) take = static_cast<size_t>(static_cast<const char*>(newline) - (text + position)) + 1;
    memcpy(line, text + position, take);
    line[take] = '\0';
    position += take;
    char* record = trim_space(line);
    if (record[0] == '\0') continue;
    ++count;
    if (limit == 0 || count <= limit) result = write_record(fd, record);
  }
  if (result == 0 && limit != 0 && count > limit) {
    result = write_string(fd, "  ......\n");
    if (result == 0) result = write_format_safe(fd, "  (number of records: %zu)\n", count);
  }
  if (result == 0) result = write_string(fd, "-\n");
  return result;
}

int write_file_lines_fd(int fd, int file_fd, const char* title, size_t limit) {
  // Kernel tables differ between kernels; a missing one is simply left out.
  if (file_fd < 0) return 0;
  FILE* file = fdopen(file_fd, "r");
  if (file == nullptr) {
    close(file_fd);
    return 0;
  }

  int result = write_string(fd, title);
  size_t count = 0;
  char line[kLinePiece];
  while (result == 0 && fgets(line, sizeof(line), file) != nullptr) {
    char* text = trim_space(line);
    if (text[0] == '\0') continue;
    ++count;
    // Past the limit the records are only counted, so the total stays true.
    if (limit == 0 || count <= limit) result = write_record(fd, text);
  }
  if (result == 0 && limit != 0 && count > limit) {
    result = write_string(fd, "  ......\n");
    if (result == 0) result = write_format_safe(fd, "  (number of records: %zu)\n", count);
  }
  if (result == 0) result = write_string(fd, "-\n");
  fclose(file);
  return result;
}

void keep_file_text(int file, size_t most, file_text_kept* out) {
  *out = file_text_kept{};
  if (file < 0) return;
  out->opened = 1;
  size_t capacity = 0;
  for (;;) {
    if (out->length == capacity) {
      // One byte past the bound tells a longer file from one that fits.
      size_t grown = capacity == 0 ? 16384 : capacity * 2;
      if (grown > most + 1) grown = most + 1;
      if (grown <= capacity) break;
      char* data = static_cast<char*>(realloc(out->data, grown));
      if (data == nullptr) break;
      out->data = data;
      capacity = grown;
    }
    ssize_t got = read(file, out->data + out->length, capacity - out->length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      out->whole = out->length <= most;
      break;
    }
    out->length += static_cast<size_t>(got);
  }
  close(file);
  if (!out->whole) {
    // Read again as the section reads it; nothing of this is kept.
    free(out->data);
    out->data = nullptr;
    out->length = 0;
  }
}
