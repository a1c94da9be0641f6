// libFuzzer target: the two /proc texts the dumper parses line by line.
//   byte 0 even: the rest is a /proc/PID/maps text, read into a map_list
//                the way map_list_load reads it, then searched and written
//                as the memory map section
//   byte 0 odd:  the rest is a /proc/PID/smaps text, read by read_smaps
//                from a memory file and written as the memory tables
// Output goes to /dev/null; the checks are the list's own invariants and
// the sanitizers.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "dumper/records/memory_info_record.h"
#include "dumper/records/memory_map_record.h"

namespace {

int g_null = -1;

void fuzz_maps(const uint8_t* data, size_t size) {
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (stream == nullptr) return;
  map_list* list = map_list_create();
  if (list == nullptr) abort();
  int rc = map_list_read_stream(list, stream);
  fclose(stream);
  if (rc != 0) abort();
  // Every entry is found by its own start (when its range is not empty), by
  // the search and the walk alike.
  for (map_entry* e = list->first; e != nullptr; e = e->next) {
    if (e->start >= e->end) continue;
    map_entry* found = map_list_find(list, e->start);
    if (found == nullptr || found->start > e->start || e->start >= found->end) abort();
    (void)map_list_find(list, e->end - 1);
    (void)map_list_find(list, e->end);
    e->elf_tried = 1;  // no file is opened for a fuzzed name
  }
  target_process process;
  memset(&process, 0, sizeof(process));
  process.maps = list;
  if (write_memory_map(g_null, &process) != 0) abort();
  map_list_release(list);
}

void fuzz_smaps(const uint8_t* data, size_t size) {
  int fd = memfd_create("smaps", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  mem_usage usage;
  if (read_smaps(path, &usage) == 0 && write_smaps_tables(g_null, &usage) != 0) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_null < 0) g_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    fuzz_maps(data + 1, size - 1);
  } else {
    fuzz_smaps(data + 1, size - 1);
  }
  return 0;
}
