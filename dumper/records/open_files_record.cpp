#include "dumper/records/open_files_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/output.h"
#include "common/safe_format.h"
#include "dumper/process/proc_files.h"
#include "common/text_escape.h"

namespace {

// i386 getdents; bionic has no wrapper for it on every level.
constexpr long SYSCALL_GETDENTS = 141;

constexpr size_t OPEN_FILES_MAX_LINES = 1024;

// The escaped link target, cut to whole escapes so that "    fd N: " and
// the newline still fit one formatted write of 1023 bytes.
constexpr size_t ESCAPED_TARGET_SIZE = 1000;

// Kernel record layout of getdents: d_ino, d_off (32 bits each), d_reclen
// (16 bits), then the NUL-terminated name.
constexpr size_t DIRENT_RECLEN_OFFSET = 8;
constexpr size_t DIRENT_NAME_OFFSET = 10;

int write_descriptor(int fd, int pid, int descriptor) {
  char link_path[128];
  char name[32];
  safe_snprintf(name, sizeof(name), "fd/%d", descriptor);
  proc_path(pid, name, link_path, sizeof(link_path));
  char target[512];
  // readlink does not terminate, and cuts a longer target to the room given.
  ssize_t length = readlink(link_path, target, sizeof(target) - 1);
  if (length >= 1 && length <= static_cast<ssize_t>(sizeof(target) - 1)) {
    target[length] = '\0';
  } else {
    memcpy(target, "???", 4);
  }
  // A file name may hold any byte but "/" and NUL, newlines included: the
  // target is escaped so that it stays on its descriptor's line.
  char escaped[ESCAPED_TARGET_SIZE];
  text_escape(escaped, sizeof(escaped), target, 0);
  return write_format_safe(fd, "    fd %d: %s\n", descriptor, escaped);
}

// Walks the descriptor directory; counts every descriptor, writes the
// first OPEN_FILES_MAX_LINES. Returns the first failed write's code.
int list_descriptors(int fd, int pid, int directory, size_t* count) {
  alignas(8) char records[512];
  for (;;) {
    long got = syscall(SYSCALL_GETDENTS, directory, records, sizeof(records));
    // Errors end the listing as the end of the directory would.
    if (got <= 0) return 0;
    size_t batch = static_cast<size_t>(got);
    size_t offset = 0;
    while (offset + DIRENT_NAME_OFFSET < batch) {
      uint16_t record_length;
      memcpy(&record_length, records + offset + DIRENT_RECLEN_OFFSET, sizeof(record_length));
      // A record that does not fit the batch would send the walk astray.
      if (record_length <= DIRENT_NAME_OFFSET || record_length > batch - offset) break;
      const char* name = records + offset + DIRENT_NAME_OFFSET;
      size_t name_room = record_length - DIRENT_NAME_OFFSET;
      offset += record_length;

      char number_text[16];
      size_t name_length = strnlen(name, name_room);
      if (name_length == 0 || name[0] == '.' || name_length >= sizeof(number_text)) continue;
      memcpy(number_text, name, name_length);
      number_text[name_length] = '\0';
      int descriptor;
      if (parse_int(number_text, &descriptor) != 0 || descriptor < 0) continue;

      ++*count;
      if (*count > OPEN_FILES_MAX_LINES) continue;
      int result = write_descriptor(fd, pid, descriptor);
      if (result != 0) return result;
    }
  }
}

}  // namespace

int write_open_files(int fd, int pid) {
  int result = write_string(fd, "open files:\n");
  if (result != 0) return result;

  char directory_path[128];
  proc_path(pid, "fd", directory_path, sizeof(directory_path));
  int directory;
  do {
    directory = open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (directory < 0 && errno == EINTR);

  size_t count = 0;
  if (directory >= 0) result = list_descriptors(fd, pid, directory, &count);
  if (result == 0 && count > OPEN_FILES_MAX_LINES) result = write_string(fd, "    ......\n");
  if (result == 0) result = write_format_safe(fd, "    (number of FDs: %zu)\n", count);
  if (result == 0) result = write_string(fd, "\n");
  if (directory >= 0) close(directory);
  return result;
}
