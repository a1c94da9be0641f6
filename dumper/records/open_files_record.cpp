#include "dumper/records/open_files_record.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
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

// The target of one descriptor's link, "???" when it cannot be read.
void read_target(const proc_files* files, int descriptor, char* target, size_t size) {
  char name[32];
  safe_snprintf(name, sizeof(name), "fd/%d", descriptor);
  if (proc_readlink(files, name, target, size) < 0) memcpy(target, "???", 4);
}

int write_descriptor_line(int fd, int descriptor, const char* target) {
  // A file name may hold any byte but "/" and NUL, newlines included: the
  // target is escaped so that it stays on its descriptor's line.
  char escaped[ESCAPED_TARGET_SIZE];
  text_escape(escaped, sizeof(escaped), target, 0);
  return write_format_safe(fd, "    fd %d: %s\n", descriptor, escaped);
}

int write_descriptor(int fd, const proc_files* files, int descriptor) {
  char target[512];
  read_target(files, descriptor, target, sizeof(target));
  return write_descriptor_line(fd, descriptor, target);
}

// The names the listing counts: decimal descriptor numbers.
bool descriptor_of(const char* name, int* descriptor) {
  if (name[0] == '\0' || name[0] == '.' || strlen(name) >= 16) return false;
  return parse_int(name, descriptor) == 0 && *descriptor >= 0;
}

// On a worker: counts every descriptor and keeps the first
// OPEN_FILES_MAX_LINES with their targets, as long as they fit.
int keep_descriptor(const char* name, void* context) {
  open_files_kept* kept = static_cast<open_files_kept*>(context);
  int descriptor;
  if (!descriptor_of(name, &descriptor)) return 0;
  ++kept->count;
  if (kept->count > OPEN_FILES_MAX_LINES || !kept->whole) return 0;
  char target[512];
  read_target(kept->files, descriptor, target, sizeof(target));
  size_t need = sizeof(int) + strlen(target) + 1;
  if (kept->length + need > kept->capacity) {
    size_t capacity = kept->capacity != 0 ? kept->capacity * 2 : 8192;
    while (capacity < kept->length + need) capacity *= 2;
    if (capacity > OPEN_FILES_KEPT_MAX) capacity = OPEN_FILES_KEPT_MAX;
    char* grown = capacity >= kept->length + need
                      ? static_cast<char*>(realloc(kept->entries, capacity))
                      : nullptr;
    if (grown == nullptr) {
      kept->whole = 0;  // listed again by the section
      return 0;
    }
    kept->entries = grown;
    kept->capacity = capacity;
  }
  memcpy(kept->entries + kept->length, &descriptor, sizeof(int));
  memcpy(kept->entries + kept->length + sizeof(int), target, need - sizeof(int));
  kept->length += need;
  return 0;
}

void list_descriptors(void* arg, char*) {
  open_files_kept* kept = static_cast<open_files_kept*>(arg);
  proc_list(kept->files, "fd", keep_descriptor, kept);
}

int write_open_files_end(int fd, size_t count) {
  int result = 0;
  if (count > OPEN_FILES_MAX_LINES) result = write_string(fd, "    ......\n");
  if (result == 0) result = write_format_safe(fd, "    (number of FDs: %zu)\n", count);
  if (result == 0) result = write_string(fd, "\n");
  return result;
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
  int descriptor;
  if (!descriptor_of(name, &descriptor)) return 0;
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
  return result != 0 ? result : write_open_files_end(fd, walk.count);
}

void start_open_files(const proc_files* files, open_files_kept* kept) {
  *kept = open_files_kept{};
  kept->files = files;
  kept->whole = 1;
  kept->job = worker_job{list_descriptors, kept, WORKER_JOB_IDLE};
  kept->started = 1;
  worker_job_submit(&kept->job);
}

int write_open_files_kept(int fd, open_files_kept* kept) {
  worker_job_wait(&kept->job);
  if (!kept->whole) return write_open_files(fd, kept->files);
  int result = write_string(fd, "open files:\n");
  for (size_t at = 0; at < kept->length && result == 0;) {
    int descriptor;
    memcpy(&descriptor, kept->entries + at, sizeof(int));
    const char* target = kept->entries + at + sizeof(int);
    result = write_descriptor_line(fd, descriptor, target);
    at += sizeof(int) + strlen(target) + 1;
  }
  return result != 0 ? result : write_open_files_end(fd, kept->count);
}

void release_open_files(open_files_kept* kept) {
  if (!kept->started) return;
  worker_job_wait(&kept->job);
  free(kept->entries);
  *kept = open_files_kept{};
}
