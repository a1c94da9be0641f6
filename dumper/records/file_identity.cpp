#include "dumper/records/file_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_open.h"
#include "common/line_builder.h"
#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/maps/map_list.h"

namespace {

// The line after its path is built in a fixed buffer, so an overlong line
// is cut rather than overrun; the path is written whole before it.
constexpr size_t kLineSize = 1024;

const char* step_name(int32_t step) {
  switch (step) {
    case FILE_IDENTITY_OPEN: return "OPEN";
    case FILE_IDENTITY_FSTAT: return "FSTAT";
    default: return "READ";
  }
}

// The facts of the open file after its build id; returns the step that
// failed, with errno set, or FILE_IDENTITY_COMPLETE.
int32_t gather_file_facts(int fd, const char* path, int want_md5, char* chunk, file_identity* out) {
  errno = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return FILE_IDENTITY_FSTAT;
  out->examined = 1;
  // The whole size: a package or library of 2 GiB or more is no negative.
  out->size = static_cast<int64_t>(st.st_size);
  time_t seconds = st.st_mtim.tv_sec;
  out->time_known = localtime_r(&seconds, &out->modified) != nullptr;
  out->millisecond = static_cast<long>(st.st_mtim.tv_nsec / 1000000);

  if (!want_md5 || out->size < 1 || !file_identity_path_is_hashed(path)) {
    return FILE_IDENTITY_COMPLETE;
  }
  // Read in fixed chunks rather than mapped: memory stays the chunk's size
  // whatever the library's, and a file cut short meanwhile is a read
  // error, where a mapping would fault on the missing pages.
  int rc = chunk != nullptr ? md5_file_using(fd, static_cast<uint64_t>(st.st_size), out->md5, chunk)
                            : md5_file(fd, static_cast<uint64_t>(st.st_size), out->md5);
  if (rc != 0) {
    errno = rc;
    return FILE_IDENTITY_READ;
  }
  out->has_md5 = 1;
  return FILE_IDENTITY_COMPLETE;
}

void append_modification_time(line_builder* line, const file_identity* identity) {
  if (!identity->time_known) {
    line_append(line, ". LastModified: %s", "unknown");
    return;
  }
  const struct tm& tm = identity->modified;
  long gmtoff = tm.tm_gmtoff;
  long magnitude = gmtoff < 0 ? -gmtoff : gmtoff;
  line_append(line, ". LastModified: %04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld%02ld",
              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
              identity->millisecond, gmtoff >= 0 ? '+' : '-', magnitude / 3600,
              magnitude % 3600 / 60);
}

}  // namespace

bool file_identity_path_is_hashed(const char* path) {
  size_t length = strlen(path);
  if (length >= 4 && strcmp(path + length - 3, ".so") == 0) return true;
  return length >= 13 && strncmp(path, "/system/bin/", 12) == 0;
}

void gather_file_identity(const char* path, const mapped_file* mapped, const uint8_t* build_id,
                          uint32_t build_id_size, int want_md5, file_identity* out) {
  gather_file_identity_using(path, mapped, build_id, build_id_size, want_md5, nullptr, out);
}

void gather_file_identity_using(const char* path, const mapped_file* mapped,
                                const uint8_t* build_id, uint32_t build_id_size, int want_md5,
                                char* chunk, file_identity* out) {
  *out = file_identity{};
  out->path = path;
  if (build_id_size > ELF_BUILD_ID_MAX) build_id_size = 0;
  out->build_id_size = build_id_size;
  if (build_id_size != 0) memcpy(out->build_id, build_id, build_id_size);

  // Named by the crashed process: a FIFO or device at the path must not
  // block the open, and only a regular file is digested.
  int file = open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat file_st;
  bool examined = file >= 0 && fstat(file, &file_st) == 0;
  // The size, time and digest of another file at the name (the library
  // replaced, a copy at "NAME (deleted)", a directory mounted over) would
  // pass for the mapped file's: that file is gone from the name.
  if (examined && mapped != nullptr &&
      !map_file_is(mapped->device, mapped->inode, file_st.st_dev, file_st.st_ino)) {
    close(file);
    file = -1;
    errno = ENOENT;
  }
  if (file >= 0 && (!examined || !S_ISREG(file_st.st_mode))) want_md5 = 0;
  out->failed_step = FILE_IDENTITY_OPEN;
  if (file >= 0) out->failed_step = gather_file_facts(file, path, want_md5, chunk, out);
  if (out->failed_step != FILE_IDENTITY_COMPLETE) out->error = errno;
  if (file >= 0) close(file);
}

int write_file_identity_line(int fd, const file_identity* identity) {
  // The path is the crashed process's mapping name: escaped on the line.
  int rc = write_string(fd, "    ");
  if (rc == 0) rc = write_escaped(fd, identity->path, strlen(identity->path), 0);
  if (rc != 0) return rc;
  char text[kLineSize];
  line_builder line;
  line_builder_init(&line, text, sizeof(text));
  line_append(&line, " (BuildId: ");
  if (identity->build_id_size == 0) line_append(&line, "%s", "unknown");
  for (uint32_t i = 0; i < identity->build_id_size && i < ELF_BUILD_ID_MAX; i++) {
    line_append(&line, "%02hhx", identity->build_id[i]);
  }
  if (identity->examined) {
    line_append(&line, ". FileSize: %lld", static_cast<long long>(identity->size));
    append_modification_time(&line, identity);
  }
  if (identity->has_md5) {
    line_append(&line, ". MD5: ");
    for (uint8_t byte : identity->md5) line_append(&line, "%02hhx", byte);
  }
  if (identity->failed_step != FILE_IDENTITY_COMPLETE) {
    line_append(&line, ". %s error: errno = %d, errmsg = %s)\n", step_name(identity->failed_step),
                identity->error, strerror(identity->error));
  } else {
    line_append(&line, ")\n");
  }
  return write_string(fd, line.text);
}
