#include "dumper/records/stack_record.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/output.h"
#include "dumper/elf/elf_image.h"
#include "dumper/process/map_elf.h"
#include "dumper/process/mem_reader.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"

namespace {

const size_t kLineSize = 512;

// snprintf at line + *used, keeping *used within the buffer when the text
// is cut.
void append(char* line, size_t* used, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void append(char* line, size_t* used, const char* format, ...) {
  if (*used >= kLineSize - 1) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + *used, kLineSize - *used, format, args);
  va_end(args);
  if (n < 0) return;
  *used += static_cast<size_t>(n);
  if (*used > kLineSize - 1) *used = kLineSize - 1;
}

// The mapping, library and function a stack word points into.
void annotate(const frame_list* frames, uint32_t value, char* line, size_t* used) {
  map_entry* map = map_list_find(frames->maps, value);
  if (map == nullptr) return;
  if (map->name != nullptr && map->name[0] != '\0') append(line, used, "  %s", map->name);
  map_elf* elf = map_entry_get_elf(map, frames->memory);
  if (elf == nullptr) return;
  if (map->image_start_offset != 0) {
    const char* soname = elf_image_soname(elf->image);
    if (soname[0] != '\0') append(line, used, "!%s", soname);
  }
  uint32_t rel_pc = map_entry_rel_pc(map, value, frames->memory);
  char* name = nullptr;
  uint32_t offset = 0;
  if (map_elf_function_name(elf, rel_pc, &name, &offset) == 0 && name != nullptr) {
    if (offset != 0) {
      append(line, used, " (%s+%zu)", name, static_cast<size_t>(offset));
    } else {
      append(line, used, " (%s)", name);
    }
  }
  free(name);
}

}  // namespace

int write_stack_words(int fd, const frame_list* frames, uint32_t* cursor, uint32_t count,
                      int frame_number) {
  if (count > STACK_WORDS_MAX) count = STACK_WORDS_MAX;
  uint32_t words[STACK_WORDS_MAX];
  uint32_t got = mem_reader_read(frames->memory, *cursor, words, count * 4) / 4;
  char line[kLineSize];
  for (uint32_t i = 0; i < got; i++) {
    size_t used = 0;
    line[0] = '\0';
    if (i == 0 && frame_number >= 0) {
      append(line, &used, "    #%02d  ", frame_number);
    } else {
      append(line, &used, "         ");
    }
    append(line, &used, "%08x  %08x", *cursor, words[i]);
    annotate(frames, words[i], line, &used);
    // The newline always fits: append never lets used pass the last byte.
    if (used > kLineSize - 2) used = kLineSize - 2;
    line[used] = '\n';
    line[used + 1] = '\0';
    int rc = write_string(fd, line);
    if (rc != 0) return rc;
    *cursor += 4;
  }
  return 0;
}

int write_stack(int fd, const target_thread* thread) {
  if (thread->state != THREAD_STATE_ATTACHED || thread->frames == nullptr) return 0;
  const frame_list* frames = thread->frames;
  int rc = write_string(fd, "stack:\n");
  if (rc != 0) return rc;
  bool cursor_set = false;
  uint32_t cursor = 0;
  for (const unwind_frame* f = frames->first; f != nullptr; f = f->next) {
    if (f->sp == 0) {
      if (cursor_set) break;
      continue;
    }
    if (!cursor_set) {
      // What the innermost function had pushed below its sp is often the
      // most telling part of a crash.
      cursor = f->sp - 64;
      cursor_set = true;
      rc = write_stack_words(fd, frames, &cursor, STACK_WORDS_MAX, -1);
      if (rc != 0) return rc;
    }
    if (cursor != f->sp) {
      rc = write_string(fd, "         ........  ........\n");
      if (rc != 0) return rc;
      cursor = f->sp;
    }
    uint32_t count = STACK_WORDS_MAX;
    const unwind_frame* next = f->next;
    if (next != nullptr && next->sp != 0 && next->sp >= f->sp) {
      uint32_t words = (next->sp - f->sp) / 4;
      count = words > STACK_WORDS_MAX ? STACK_WORDS_MAX : words < 1 ? 1 : words;
    }
    rc = write_stack_words(fd, frames, &cursor, count, static_cast<int>(f->index));
    if (rc != 0) return rc;
  }
  return write_string(fd, "\n");
}
