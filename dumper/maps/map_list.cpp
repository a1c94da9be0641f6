#include "dumper/maps/map_list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/error.h"
#include "common/line_reader.h"
#include "dumper/maps/map_elf.h"
#include "dumper/process/proc_files.h"

namespace {

// What the reading loops hold of a line: MAP_LINE_MAX bytes and a NUL.
constexpr size_t kLineSize = MAP_LINE_MAX + 1;

// Pieces in which the rest of an overlong line is read and dropped.
constexpr size_t kSkipPiece = 4096;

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

// The decimal inode at *p, advancing past it; false for no digit or a
// value past 64 bits.
bool scan_inode(const char** p, uint64_t* value) {
  constexpr uint64_t kLimit = UINT64_MAX / 10;
  constexpr uint32_t kLastDigit = static_cast<uint32_t>(UINT64_MAX % 10);
  const char* q = *p;
  uint64_t v = 0;
  for (int digits = 0; *q >= '0' && *q <= '9'; ++q, ++digits) {
    uint32_t digit = static_cast<uint32_t>(*q - '0');
    // Nineteen digits always fit; only a twentieth can pass 64 bits (and
    // a 64-bit division per digit would cost an i386 dumper a call each).
    if (digits >= 19 && (digits > 19 || v > kLimit || (v == kLimit && digit > kLastDigit))) {
      return false;
    }
    v = v * 10 + digit;
  }
  if (q == *p) return false;
  *p = q;
  *value = v;
  return true;
}

}  // namespace

bool map_header_scan_fast(const char* line, map_header_fields* out) {
  const char* p = line;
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
  if (!scan_hex(&p, &out->device_major) || *p++ != ':') return false;
  if (!scan_hex(&p, &out->device_minor) || *p++ != ' ') return false;
  if (!scan_inode(&p, &out->inode)) return false;
  // A digit, a sign or "x" right after a field would read differently.
  out->name_position = static_cast<int>(p - line);
  return true;
}

int map_line_parse(const char* line, map_line* out) {
  unsigned int start = 0, end = 0, offset = 0, major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
  char perms[5] = {0};
  int name_pos = -1;
  map_header_fields fast;
  if (map_header_scan_fast(line, &fast)) {
    start = fast.start;
    end = fast.end;
    offset = fast.offset;
    major_number = fast.device_major;
    minor_number = fast.device_minor;
    inode = fast.inode;
    memcpy(perms, fast.perms, sizeof(perms));
    name_pos = fast.name_position;
  } else if (sscanf(line, "%x-%x %4s %x %x:%x %llu%n", &start, &end, perms, &offset,
                    &major_number, &minor_number, &inode, &name_pos) != 7 ||
             name_pos < 0) {
    return ZV_ERR_INVALID;
  }
  out->start = start;
  out->end = end;
  out->offset = offset;
  // The device and inode tell whether a file found at the name is still
  // the one mapped (map_entry_is_file).
  out->device_major = major_number;
  out->device_minor = minor_number;
  out->inode = inode;
  out->flags = 0;
  if (perms[0] == 'r') out->flags |= MAP_FLAG_READ;
  if (perms[0] != '\0' && perms[1] == 'w') out->flags |= MAP_FLAG_WRITE;
  if (perms[0] != '\0' && perms[1] != '\0' && perms[2] == 'x') out->flags |= MAP_FLAG_EXEC;

  // The kernel pads before the name and writes it as it is after that,
  // trailing spaces included; only the line's own newline is not part of it.
  const char* name = line + name_pos;
  while (is_space(*name)) name++;
  size_t length = strlen(name);
  if (length > 0 && name[length - 1] == '\n') length--;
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

bool map_entry_is_file(const map_entry* entry, uint64_t device, uint64_t inode) {
  return map_file_is(entry->device, entry->inode, device, inode);
}

bool map_file_is(uint32_t map_device_number, uint64_t map_inode, uint64_t device,
                 uint64_t inode) {
  return map_inode == inode && map_device_number == map_device(major(device), minor(device));
}

map_list* map_list_create() { return static_cast<map_list*>(calloc(1, sizeof(map_list))); }

namespace {

// map_list_add_line; `cut` when line holds only the start of a longer one.
int add_line(map_list* list, const char* line, bool cut) {
  map_line parsed;
  if (map_line_parse(line, &parsed) != 0) return 0;
  map_entry* entry = static_cast<map_entry*>(calloc(1, sizeof(map_entry)));
  if (entry == nullptr) return ZV_ERR_NO_MEMORY;
  entry->start = parsed.start;
  entry->end = parsed.end;
  entry->offset = parsed.offset;
  entry->flags = parsed.flags;
  entry->device = map_device(parsed.device_major, parsed.device_minor);
  entry->inode = parsed.inode;
  if (parsed.name != nullptr) {
    const size_t mark = cut ? sizeof(MAP_NAME_CUT_MARK) - 1 : 0;
    entry->name = static_cast<char*>(malloc(parsed.name_length + mark + 1));
    if (entry->name == nullptr) {
      free(entry);
      return ZV_ERR_NO_MEMORY;
    }
    memcpy(entry->name, parsed.name, parsed.name_length);
    memcpy(entry->name + parsed.name_length, MAP_NAME_CUT_MARK, mark);
    entry->name[parsed.name_length + mark] = '\0';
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

}  // namespace

int map_list_add_line(map_list* list, const char* line) { return add_line(list, line, false); }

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

// Whether a read filled buf (size bytes) without ending at a newline. The
// byte before the last is cleared before each read: a shorter line never
// writes past its NUL, and a NUL inside a line does not deceive the test.
bool filled_without_newline(const char* buf, size_t size) {
  char last = buf[size - 2];
  return last != '\0' && last != '\n';
}

// Both readers hand out a line, or its first size - 1 bytes, as fgets
// does. A line that fills the buffer without its newline is the start of a
// longer one when more of it follows: that rest is read and dropped, so
// that it never passes for a line of its own, and the start makes one
// entry with a name marked as cut.
template <typename NextLine>
int read_lines(map_list* list, NextLine next_line) {
  // Off the stack: the dumper reads the maps once, on one thread.
  static char line[kLineSize];
  static char rest[kSkipPiece];
  for (;;) {
    line[sizeof(line) - 2] = '\0';
    if (!next_line(line, sizeof(line))) break;
    bool cut = false;
    if (filled_without_newline(line, sizeof(line))) {
      for (;;) {
        rest[sizeof(rest) - 2] = '\0';
        if (!next_line(rest, sizeof(rest))) break;
        cut = true;
        if (!filled_without_newline(rest, sizeof(rest))) break;
      }
    }
    int rc = add_line(list, line, cut);
    if (rc != 0) return rc;
  }
  make_sorted(list);
  return 0;
}

}  // namespace

int map_list_read_stream(map_list* list, FILE* stream) {
  return read_lines(list, [stream](char* line, size_t size) {
    return fgets(line, static_cast<int>(size), stream) != nullptr;
  });
}

int map_list_read_fd(map_list* list, int fd) {
  static char block[kReadBlock];
  line_reader reader;
  line_reader_init(&reader, fd, block, sizeof(block));
  return read_lines(list, [&reader](char* line, size_t size) {
    return line_reader_next(&reader, line, size);
  });
}

int map_list_load(const proc_files* files, map_list** out) {
  *out = map_list_create();
  if (*out == nullptr) return ZV_ERR_NO_MEMORY;
  int fd = proc_open(files, "maps");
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
