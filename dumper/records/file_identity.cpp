#include "dumper/records/file_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/file_open.h"
#include "common/line_builder.h"
#include "common/md5.h"
#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/elf/elf_image.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/mem_reader.h"

namespace {

constexpr uint32_t kMaxBuildIdSize = 64;

// The line after its path is built in a fixed buffer, so an overlong line
// is cut rather than overrun; the path is written whole before it.
constexpr size_t kLineSize = 1024;

// Hex of the first note's descriptor in .note.gnu.build-id; false when the
// note cannot be read or its descriptor is empty or larger than 64 bytes.
bool append_build_id(line_builder* line, map_entry* entry, const mem_reader* memory) {
  if (entry == nullptr) return false;
  const map_elf* elf = map_entry_open_image(entry, memory);
  if (elf == nullptr) return false;
  const elf_image* image = elf->image;
  if (image->build_id_offset == 0 || image->build_id_size < 12) return false;
  uint32_t header[3];  // n_namesz, n_descsz, n_type
  if (mem_reader_read(image->reader, image->build_id_offset, header, sizeof(header)) !=
      sizeof(header)) {
    return false;
  }
  uint32_t desc_size = header[1];
  if (desc_size < 1 || desc_size > kMaxBuildIdSize) return false;
  // The name is padded to 4 bytes; a huge n_namesz simply wraps to an
  // offset that does not read.
  uint32_t desc_offset = image->build_id_offset + 12 + ((header[0] + 3) & ~3u);
  uint8_t desc[kMaxBuildIdSize];
  if (mem_reader_read(image->reader, desc_offset, desc, desc_size) != desc_size) return false;
  for (uint32_t i = 0; i < desc_size; i++) line_append(line, "%02hhx", desc[i]);
  return true;
}

void append_modification_time(line_builder* line, const struct stat& st) {
  struct tm tm;
  time_t seconds = st.st_mtim.tv_sec;
  if (localtime_r(&seconds, &tm) == nullptr) {
    line_append(line, ". LastModified: %s", "unknown");
    return;
  }
  long gmtoff = tm.tm_gmtoff;
  long magnitude = gmtoff < 0 ? -gmtoff : gmtoff;
  line_append(line, ". LastModified: %04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld", tm.tm_year + 1900,
         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
         static_cast<long>(st.st_mtim.tv_nsec / 1000000), gmtoff >= 0 ? '+' : '-',
         magnitude / 3600, magnitude % 3600 / 60);
}

// The rest of the line after the build id; returns the failing step's name,
// or null when the line is complete.
const char* append_file_facts(line_builder* line, int fd, const char* path, int want_md5) {
  errno = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return "FSTAT";
  // The whole size: a package or library of 2 GiB or more is no negative.
  line_append(line, ". FileSize: %lld", static_cast<long long>(st.st_size));
  append_modification_time(line, st);

  if (!want_md5 || static_cast<int64_t>(st.st_size) < 1 || !file_identity_path_is_hashed(path)) {
    return nullptr;
  }
  // Read in fixed chunks rather than mapped: memory stays the chunk's size
  // whatever the library's, and a file cut short meanwhile is a read
  // error, where a mapping would fault on the missing pages.
  uint8_t digest[MD5_DIGEST_SIZE];
  int rc = md5_file(fd, static_cast<uint64_t>(st.st_size), digest);
  if (rc != 0) {
    errno = rc;
    return "READ";
  }
  line_append(line, ". MD5: ");
  for (uint8_t byte : digest) line_append(line, "%02hhx", byte);
  return nullptr;
}

}  // namespace

bool file_identity_path_is_hashed(const char* path) {
  size_t length = strlen(path);
  if (length >= 4 && strcmp(path + length - 3, ".so") == 0) return true;
  return length >= 13 && strncmp(path, "/system/bin/", 12) == 0;
}

int write_file_identity_line(const mem_reader* memory, const char* path, map_entry* entry, int fd,
                             int want_md5) {
  // The path is the crashed process's mapping name: escaped on the line,
  // as it is, for the open.
  int rc = write_string(fd, "    ");
  if (rc == 0) rc = write_escaped(fd, path, strlen(path), 0);
  if (rc != 0) return rc;
  char text[kLineSize];
  line_builder line;
  line_builder_init(&line, text, sizeof(text));
  line_append(&line, " (BuildId: ");
  if (!append_build_id(&line, entry, memory)) line_append(&line, "%s", "unknown");

  // Named by the crashed process: a FIFO or device at the path must not
  // block the open, and only a regular file is digested.
  int file = open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat file_st;
  bool examined = file >= 0 && fstat(file, &file_st) == 0;
  // The size, time and digest of another file at the name (the library
  // replaced, a copy at "NAME (deleted)", a directory mounted over) would
  // pass for the mapped file's: that file is gone from the name.
  if (examined && entry != nullptr && !map_entry_is_file(entry, file_st.st_dev, file_st.st_ino)) {
    close(file);
    file = -1;
    errno = ENOENT;
  }
  if (file >= 0 && (!examined || !S_ISREG(file_st.st_mode))) want_md5 = 0;
  const char* failed_step = "OPEN";
  if (file >= 0) failed_step = append_file_facts(&line, file, path, want_md5);
  if (failed_step != nullptr) {
    int error = errno;
    line_append(&line, ". %s error: errno = %d, errmsg = %s)\n", failed_step, error, strerror(error));
  } else {
    line_append(&line, ")\n");
  }
  if (file >= 0) close(file);
  return write_string(fd, line.text);
}
