#include "dumper/records/stack_record.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/line_builder.h"
#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/maps/map_elf.h"
#include "dumper/memory/caching_reader.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"

namespace {

const size_t kLineSize = 512;
// Shares of the annotation: "    #NN  XXXXXXXX  XXXXXXXX" takes 29 bytes,
// "  " + name + "!" + soname + " (" + function + "+" ten digits ")" the rest.
const size_t kEscapedName = 200;
const size_t kEscapedSoname = 100;
const size_t kEscapedFunction = 150;

// "    #%02d  " of a frame number (0 or more).
void append_frame_label(line_builder* line, int frame_number) {
  char digits[12];
  int n = 0;
  unsigned value = static_cast<unsigned>(frame_number);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < 2) digits[n++] = '0';
  char text[20] = "    #";
  size_t length = 5;
  while (n > 0) text[length++] = digits[--n];
  text[length++] = ' ';
  text[length++] = ' ';
  line_append_text(line, text, length);
}

// The mapping, library and function a stack word points into. Functions
// are looked up only in executable mappings: a pointer into data, a heap or
// a stack names no function, and asking would decode symbol tables (and
// mini debug info) for nothing. An unnamed data mapping has nothing to say.
// Names from the crashed process (its mappings, sonames and symbols) are
// escaped, each within its share of the line, so that together they fit
// and a cut never splits an escape.
void annotate(const frame_list* frames, uint32_t value, line_builder* line) {
  char escaped[kEscapedName];
  map_entry* map = map_list_find(frames->maps, value);
  if (map == nullptr) return;
  const bool named = map->name != nullptr && map->name[0] != '\0';
  if (named) {
    text_escape(escaped, kEscapedName, map->name, 0);
    line_append(line, "  %s", escaped);
  }
  const bool exec = (map->flags & MAP_FLAG_EXEC) != 0;
  if (!named && !exec) return;
  map_elf* elf = map_entry_open_image(map, frames->memory);
  if (elf == nullptr) return;
  if (map->image_start_offset != 0) {
    const char* soname = elf_image_soname(elf->image);
    if (soname[0] != '\0') {
      text_escape(escaped, kEscapedSoname, soname, 0);
      line_append(line, "!%s", escaped);
    }
  }
  if (!exec) return;
  uint32_t rel_pc = map_entry_rel_pc(map, value);
  char* name = nullptr;
  uint32_t offset = 0;
  if (map_elf_function_name(elf, rel_pc, &name, &offset) == 0 && name != nullptr) {
    text_escape(escaped, kEscapedFunction, name, 0);
    if (offset != 0) {
      line_append(line, " (%s+%zu)", escaped, static_cast<size_t>(offset));
    } else {
      line_append(line, " (%s)", escaped);
    }
  }
  free(name);
}

// Annotations already made for this thread's stack, by value. The text is
// kept whole (up to the line's size), so appending it cuts a long line
// exactly where composing it again would.
struct annotation_slot {
  uint32_t value;
  uint32_t length;
  const frame_list* owner;  // the frame list it was made for; null: empty
  char text[kLineSize];
};
annotation_slot g_annotations[STACK_ANNOTATION_SLOTS];
bool g_annotations_on = false;  // only inside write_stack: one thread's walk

void append_annotation(const frame_list* frames, uint32_t value, line_builder* line) {
  if (!g_annotations_on) {
    annotate(frames, value, line);
    return;
  }
  // Fibonacci hashing spreads the word's high bits, where code addresses
  // of one library differ least.
  annotation_slot& slot = g_annotations[(value * 2654435769u) >> 24];
  static_assert(STACK_ANNOTATION_SLOTS == 256, "the hash gives 8 bits");
  if (slot.owner != frames || slot.value != value) {
    line_builder made;
    line_builder_init(&made, slot.text, sizeof(slot.text));
    annotate(frames, value, &made);
    slot.owner = frames;
    slot.value = value;
    slot.length = static_cast<uint32_t>(made.used);
  }
  line_append_text(line, slot.text, slot.length);
}

void forget_annotations(bool on) {
  for (annotation_slot& slot : g_annotations) slot.owner = nullptr;
  g_annotations_on = on;
}

}  // namespace

namespace {

int write_stack_frames(int fd, const frame_list* frames, const mem_reader* words_memory);

// write_stack_words with the words read through `words_memory`; the
// annotations open images through the process's own reader, which outlives
// them.
int write_words(int fd, const frame_list* frames, const mem_reader* words_memory,
                uint32_t* cursor, uint32_t count, int frame_number) {
  if (count > STACK_WORDS_MAX) count = STACK_WORDS_MAX;
  uint32_t words[STACK_WORDS_MAX];
  uint32_t got = mem_reader_read(words_memory, *cursor, words, count * 4) / 4;
  char text[kLineSize];
  line_builder line;
  for (uint32_t i = 0; i < got; i++) {
    line_builder_init(&line, text, sizeof(text));
    if (i == 0 && frame_number >= 0) {
      append_frame_label(&line, frame_number);
    } else {
      line_append_text(&line, "         ", 9);
    }
    line_append_hex8(&line, *cursor);
    line_append_text(&line, "  ", 2);
    line_append_hex8(&line, words[i]);
    append_annotation(frames, words[i], &line);
    // The newline always fits: an append never lets used pass the last byte.
    size_t used = line.used > kLineSize - 2 ? kLineSize - 2 : line.used;
    text[used] = '\n';
    text[used + 1] = '\0';
    int rc = write_string(fd, text);
    if (rc != 0) return rc;
    *cursor += 4;
  }
  return 0;
}

}  // namespace

int write_stack_words(int fd, const frame_list* frames, uint32_t* cursor, uint32_t count,
                      int frame_number) {
  return write_words(fd, frames, frames->memory, cursor, count, frame_number);
}

int write_stack(int fd, const target_thread* thread) {
  if (thread->state != THREAD_STATE_ATTACHED || thread->frames == nullptr) return 0;
  const frame_list* frames = thread->frames;
  int rc = write_string(fd, "stack:\n");
  if (rc != 0) return rc;
  // The words of one thread come from a few pages: read each page once.
  mem_reader* cache = caching_reader_create(frames->memory, false);
  forget_annotations(true);
  rc = write_stack_frames(fd, frames, cache != nullptr ? cache : frames->memory);
  forget_annotations(false);
  if (cache != nullptr) {
    mem_reader_release(cache);
  }
  if (rc != 0) return rc;
  return write_string(fd, "\n");
}

namespace {

int write_stack_frames(int fd, const frame_list* frames, const mem_reader* words_memory) {
  int rc = 0;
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
      rc = write_words(fd, frames, words_memory, &cursor, STACK_WORDS_MAX, -1);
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
    rc = write_words(fd, frames, words_memory, &cursor, count, static_cast<int>(f->index));
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace
