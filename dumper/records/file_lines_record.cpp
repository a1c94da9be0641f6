#include "dumper/records/file_lines_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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
