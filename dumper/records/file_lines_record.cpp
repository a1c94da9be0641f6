#include "dumper/records/file_lines_record.h"

#include <stdio.h>

#include "common/output.h"

int write_file_lines(int fd, const char* path, const char* title, size_t limit) {
  FILE* file = fopen(path, "r");
  // Kernel tables differ between kernels; a missing one is simply left out.
  if (file == nullptr) return 0;

  int result = write_string(fd, title);
  size_t count = 0;
  char line[512];
  while (result == 0 && fgets(line, sizeof(line), file) != nullptr) {
    char* text = trim_space(line);
    if (text[0] == '\0') continue;
    ++count;
    // Past the limit the records are only counted, so the total stays true.
    if (limit == 0 || count <= limit) result = write_format_safe(fd, "  %s\n", text);
  }
  if (result == 0 && limit != 0 && count > limit) {
    result = write_string(fd, "  ......\n");
    if (result == 0) result = write_format_safe(fd, "  (number of records: %zu)\n", count);
  }
  if (result == 0) result = write_string(fd, "-\n");
  fclose(file);
  return result;
}
