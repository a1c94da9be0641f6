#include "dumper/records/open_files_record.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/output.h"
#include "common/safe_format.h"
#include "dumper/process/proc_files.h"
#include "common/text_escape.h"

namespace {

constexpr size_t OPEN_FILES_MAX_LINES = 1024;

// The escaped link target, cut to whole escapes so that "    fd N: " and
// the newline still fit one formatted write of 1023 bytes.
constexpr size_t ESCAPED_TARGET_SIZE = 1000;

int write_descriptor(int fd, const proc_files* files, int descriptor) {
  char name[32];
  safe_snprintf(name, sizeof(name), "fd/%d", descriptor);
  char target[512];
  if (proc_readlink(files, name, target, sizeof(target)) < 0) memcpy(target, "???", 4);
  // A file name may hold any byte but "/" and NUL, newlines included: the
  // target is escaped so that it stays on its descriptor's line.
  char escaped[ESCAPED_TARGET_SIZE];
  text_escape(escaped, sizeof(escaped), target, 0);
  return write_format_safe(fd, "    fd %d: %s\n", descriptor, escaped);
}

struct descriptor_walk {
  int fd;
  const proc_files* files;
  size_t count;
  int write_result;  // the failed write that ended the listing, or 0
};

// Counts every descriptor, writes the first OPEN_FILES_MAX_LINES; a failed
// write ends the listing with its code.
int note_descriptor(const char* name, void* context) {
  descriptor_walk* walk = static_cast<descriptor_walk*>(context);
  if (name[0] == '\0' || name[0] == '.' || strlen(name) >= 16) return 0;
  int descriptor;
  if (parse_int(name, &descriptor) != 0 || descriptor < 0) return 0;
  ++walk->count;
  if (walk->count > OPEN_FILES_MAX_LINES) return 0;
  walk->write_result = write_descriptor(walk->fd, walk->files, descriptor);
  return walk->write_result;
}

}  // namespace

int write_open_files(int fd, const proc_files* files) {
  int result = write_string(fd, "open files:\n");
  if (result != 0) return result;

  descriptor_walk walk = {fd, files, 0, 0};
  // An unreadable directory lists nothing: only a failed write ends the
  // section, not the listing's own error.
  proc_list(files, "fd", note_descriptor, &walk);
  result = walk.write_result;
  size_t count = walk.count;
  if (result == 0 && count > OPEN_FILES_MAX_LINES) result = write_string(fd, "    ......\n");
  if (result == 0) result = write_format_safe(fd, "    (number of FDs: %zu)\n", count);
  if (result == 0) result = write_string(fd, "\n");
  return result;
}
