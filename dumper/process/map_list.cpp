/*
 * Turns the text of /proc/PID/maps into a doubly linked list of mappings in file order, and
 * answers address lookups by walking it. Text passes from the loader through the stream reader and
 * the line adder to the parser, which allocates nothing. The list owns its entries, their name
 * copies and their ELF data, and one release call frees them together.
 */
#include "dumper/process/map_list.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/process/map_elf.h"

namespace {

// The kernel's maps lines are short; a longer one (a very long path) is
// read in pieces, and the pieces that do not scan are dropped.
constexpr int kLineSize = 512;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// The name handed back points into line and is not terminated at name_length, so it lives only as
// long as line does. On ZV_ERR_INVALID *out is untouched.
int map_line_parse(const char* line, map_line* out) {
  unsigned int start = 0, end = 0, offset = 0;
  char perms[5] = {0};
  // sscanf does not count %n in its result, so a return of 4 alone would also accept a line that
  // ends before the inode; a name_pos still at -1 tells the two apart.
  int name_pos = -1;
  // Device and inode are skipped: only the range, the permissions, the
  // offset and the name matter to the dumper.
  if (sscanf(line, "%x-%x %4s %x %*x:%*x %*d%n", &start, &end, perms, &offset, &name_pos) != 4 ||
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
    // "/dev/ashmem/x" matches 5 + 7 characters and stays unflagged; "/dev/ashmem" alone has 11 and
    // is flagged.
    out->flags |= MAP_FLAG_DEVICE;
  }
  return 0;
}

map_list* map_list_create(int32_t pid) {
  map_list* list = static_cast<map_list*>(calloc(1, sizeof(map_list)));
  if (list != nullptr) list->pid = pid;
  return list;
}

// A line that does not parse is skipped and returns 0, so only a failed allocation stops the
// reading.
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

int map_list_read_stream(map_list* list, FILE* stream) {
  char line[kLineSize];
  while (fgets(line, sizeof(line), stream) != nullptr) {
    int rc = map_list_add_line(list, line);
    if (rc != 0) return rc;
  }
  return 0;
}

// Once the list exists, *out keeps it even when the open or a line fails, so the caller has to
// release it on errors too.
int map_list_load(int32_t pid, map_list** out) {
  *out = map_list_create(pid);
  if (*out == nullptr) return ZV_ERR_NO_MEMORY;
  char path[512];
  snprintf(path, sizeof(path), "/proc/%d/maps", static_cast<int>(pid));
  errno = 0;
  FILE* stream = fopen(path, "re");
  if (stream == nullptr) return zv_errno_or_syscall();
  int rc = map_list_read_stream(*out, stream);
  fclose(stream);
  return rc;
}

map_entry* map_list_find(const map_list* list, uint32_t address) {
  if (list == nullptr) return nullptr;
  for (map_entry* entry = list->first; entry != nullptr; entry = entry->next) {
    // The end is exclusive: with 1000-2000 and 2000-3000 listed, address 2000 belongs to the
    // second.
    if (entry->start <= address && address < entry->end) return entry;
  }
  return nullptr;
}

void map_list_release(map_list* list) {
  if (list == nullptr) return;
  map_entry* entry = list->first;
  while (entry != nullptr) {
    map_entry* next = entry->next;
    map_elf_release(entry->elf);
    free(entry->name);
    free(entry);
    entry = next;
  }
  free(list);
}
