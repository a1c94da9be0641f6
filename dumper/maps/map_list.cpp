#include "dumper/maps/map_list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "common/line_reader.h"
#include "dumper/maps/map_elf.h"
#include "dumper/process/proc_files.h"

namespace {

// The kernel's maps lines are short; a longer one (a very long path) is
// read in pieces, and the pieces that do not scan are dropped.
constexpr int kLineSize = 512;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Block size of map_list_read_fd: a few system calls for a large map.
constexpr size_t kReadBlock = 65536;

// The value of each byte as a hex digit, or -1.
struct hex_table {
  signed char value[256];
  constexpr hex_table() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                        : -1;
    }
  }
};
constexpr hex_table kHex;

int hex_value(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

// 1 to 8 hex digits at *p, advancing past them; false for none or more.
// Every header line of maps and smaps has five such fields.
bool scan_hex(const char** p, uint32_t* value) {
  const char* q = *p;
  uint32_t v = 0;
  int digits = 0;
  for (int d; (d = hex_value(*q)) >= 0; ++q) {
    if (++digits > 8) {
      *p = q;
      return false;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *p = q;
  *value = v;
  return digits > 0;
}

}  // namespace

bool map_header_scan_fast(const char* line, map_header_fields* out) {
  const char* p = line;
  uint32_t ignored;
  if (!scan_hex(&p, &out->start) || *p++ != '-') return false;
  if (!scan_hex(&p, &out->end) || *p++ != ' ') return false;
  for (int i = 0; i < 4; i++) {
    if (p[i] == '\0' || is_space(p[i])) return false;
    out->perms[i] = p[i];
  }
  out->perms[4] = '\0';
  p += 4;
  if (*p++ != ' ') return false;
  if (!scan_hex(&p, &out->offset) || *p++ != ' ') return false;
  if (!scan_hex(&p, &ignored) || *p++ != ':') return false;
  if (!scan_hex(&p, &ignored) || *p++ != ' ') return false;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  // A digit, a sign or "x" right after a field would read differently.
  out->name_position = static_cast<int>(p - line);
  return true;
}

int map_line_parse(const char* line, map_line* out) {
  unsigned int start = 0, end = 0, offset = 0;
  char perms[5] = {0};
  int name_pos = -1;
  map_header_fields fast;
  if (map_header_scan_fast(line, &fast)) {
    start = fast.start;
    end = fast.end;
    offset = fast.offset;
    memcpy(perms, fast.perms, sizeof(perms));
    name_pos = fast.name_position;
    // Device and inode are skipped: only the range, the permissions, the
    // offset and the name matter to the dumper.
  } else if (sscanf(line, "%x-%x %4s %x %*x:%*x %*d%n", &start, &end, perms, &offset,
                    &name_pos) != 4 ||
             name_pos < 0) {
    return ZV_ERR_INVALID;
  }
  out->start = start;
  out->end = end;
  out->offset = offset;
  out->flags = 0;
  if (perms[0] == 'r') out->flags |= MAP_FLAG_READ;
  if (perms[0] != '\0' && perms[1] == 'w') out->flags |= MAP_FLAG_WRITE;
  if (perms[0] != '\0' && perms[1] != '\0' && perms[2] == 'x') out->flags |= MAP_FLAG_EXEC;

  const char* name = line + name_pos;
  while (is_space(*name)) name++;
  size_t length = strlen(name);
  while (length > 0 && is_space(name[length - 1])) length--;
  if (length == 0) {
    out->name = nullptr;
    out->name_length = 0;
    return 0;
  }
  out->name = name;
  out->name_length = static_cast<uint32_t>(length);
  // Ashmem regions live under /dev/ too but are ordinary memory; every other
  // device mapping (GPU, camera...) may have side effects when read.
  if (length >= 5 && strncmp(name, "/dev/", 5) == 0 &&
      !(length >= 12 && strncmp(name + 5, "ashmem/", 7) == 0)) {
    out->flags |= MAP_FLAG_DEVICE;
  }
  return 0;
}

map_list* map_list_create(int32_t pid) {
  map_list* list = static_cast<map_list*>(calloc(1, sizeof(map_list)));
  if (list != nullptr) list->pid = pid;
  return list;
}

int map_list_add_line(map_list* list, const char* line) {
  map_line parsed;
  if (map_line_parse(line, &parsed) != 0) return 0;
  map_entry* entry = static_cast<map_entry*>(calloc(1, sizeof(map_entry)));
  if (entry == nullptr) return ZV_ERR_NO_MEMORY;
  entry->start = parsed.start;
  entry->end = parsed.end;
  entry->offset = parsed.offset;
  entry->flags = parsed.flags;
  if (parsed.name != nullptr) {
    entry->name = static_cast<char*>(malloc(parsed.name_length + 1));
    if (entry->name == nullptr) {
      free(entry);
      return ZV_ERR_NO_MEMORY;
    }
    memcpy(entry->name, parsed.name, parsed.name_length);
    entry->name[parsed.name_length] = '\0';
  }
  entry->prev = list->last;
  if (list->last != nullptr) {
    list->last->next = entry;
  } else {
    list->first = entry;
  }
  list->last = entry;
  return 0;
}

namespace {

// Every frame of every thread looks up its pc and its stack pointer, and a
// process has two mappings per thread: a walk of the list grows with the
// thread count, a search of this array only with its logarithm.
void make_sorted(map_list* list) {
  free(list->sorted);
  list->sorted = nullptr;
  list->sorted_count = 0;
  list->sorted_last = nullptr;
  uint32_t count = 0;
  uint32_t covered_to = 0;  // end of the previous non-empty range
  for (const map_entry* e = list->first; e != nullptr; e = e->next) {
    if (e->start >= e->end) continue;  // covers nothing, found by no one
    if (count != 0 && e->start < covered_to) return;
    covered_to = e->end;
    count++;
  }
  if (count == 0) return;
  map_entry** sorted = static_cast<map_entry**>(malloc(count * sizeof(map_entry*)));
  if (sorted == nullptr) return;
  uint32_t i = 0;
  for (map_entry* e = list->first; e != nullptr; e = e->next) {
    if (e->start < e->end) sorted[i++] = e;
  }
  list->sorted = sorted;
  list->sorted_count = count;
  list->sorted_last = list->last;
}

}  // namespace

int map_list_read_stream(map_list* list, FILE* stream) {
  char line[kLineSize];
  while (fgets(line, sizeof(line), stream) != nullptr) {
    int rc = map_list_add_line(list, line);
    if (rc != 0) return rc;
  }
  make_sorted(list);
  return 0;
}

int map_list_read_fd(map_list* list, int fd) {
  static char block[kReadBlock];
  line_reader reader;
  line_reader_init(&reader, fd, block, sizeof(block));
  char line[kLineSize];
  while (line_reader_next(&reader, line, sizeof(line))) {
    int rc = map_list_add_line(list, line);
    if (rc != 0) return rc;
  }
  make_sorted(list);
  return 0;
}

int map_list_load(int32_t pid, map_list** out) {
  *out = map_list_create(pid);
  if (*out == nullptr) return ZV_ERR_NO_MEMORY;
  int fd = proc_open(pid, "maps");
  if (fd < 0) return zv_errno_or_syscall();
  int rc = map_list_read_fd(*out, fd);
  close(fd);
  return rc;
}

map_entry* map_list_find(const map_list* list, uint32_t address) {
  if (list == nullptr) return nullptr;
  if (list->sorted != nullptr && list->sorted_last == list->last) {
    // The last range starting at or below the address is the only one
    // that can hold it.
    uint32_t lo = 0, hi = list->sorted_count;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (list->sorted[mid]->start <= address) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == 0) return nullptr;
    map_entry* entry = list->sorted[lo - 1];
    return address < entry->end ? entry : nullptr;
  }
  for (map_entry* entry = list->first; entry != nullptr; entry = entry->next) {
    if (entry->start <= address && address < entry->end) return entry;
  }
  return nullptr;
}

void map_list_release(map_list* list) {
  if (list == nullptr) return;
  map_entry* entry = list->first;
  while (entry != nullptr) {
    map_entry* next = entry->next;
    if (!entry->elf_shared) map_elf_release(entry->elf);
    free(entry->name);
    free(entry);
    entry = next;
  }
  free(list->sorted);
  free(list);
}
