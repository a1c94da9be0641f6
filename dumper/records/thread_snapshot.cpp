#include "dumper/records/thread_snapshot.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "common/line_builder.h"
#include "common/page_size.h"
#include "common/text_escape.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/caching_reader.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/records/address_text.h"
#include "dumper/unwind/address_tag.h"

namespace {

// Shares of a stack line's annotation: "    #NN  " and two addresses take
// 29 bytes (45 with 16-digit addresses), "  " + name + "!" + soname + " ("
// + function + "+" ten digits ")" the rest.
const size_t kEscapedName = 200;
const size_t kEscapedSoname = 100;
const size_t kEscapedFunction = 150;
// The notes of a stack start with room for this many bytes and double.
const uint32_t kNotesInitial = 4096;

// The mapping, library and function a stack word points into. Functions
// are looked up only in executable mappings: a pointer into data, a heap or
// a stack names no function, and asking would decode symbol tables (and
// mini debug info) for nothing. An unnamed data mapping has nothing to say.
// Names from the crashed process (its mappings, sonames and symbols) are
// escaped, each within its share of the line, so that together they fit
// and a cut never splits an escape. A tagged pointer (arm64) points where
// its address without the tag does.
void annotate(const arch_desc* arch, map_list* maps, const mem_reader* memory, target_addr word,
              line_builder* line) {
  char escaped[kEscapedName];
  const target_addr value = untag_address(arch, word);
  map_entry* map = map_list_find(maps, value);
  if (map == nullptr) return;
  const bool named = map->name != nullptr && map->name[0] != '\0';
  if (named) {
    text_escape(escaped, kEscapedName, map->name, 0);
    line_append(line, "  %s", escaped);
  }
  const bool exec = (map->flags & MAP_FLAG_EXEC) != 0;
  if (!named && !exec) return;
  map_elf* elf = map_entry_open_image(map, memory);
  if (elf == nullptr) return;
  if (map->image_start_offset != 0) {
    const char* soname = elf_image_soname(elf->image);
    if (soname[0] != '\0') {
      text_escape(escaped, kEscapedSoname, soname, 0);
      line_append(line, "!%s", escaped);
    }
  }
  if (!exec) return;
  target_addr rel_pc = map_entry_rel_pc(map, value);
  char* name = nullptr;
  target_addr offset = 0;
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

// Appends text to the notes; false when they cannot grow.
bool add_note(stack_data* data, const char* text, uint32_t length) {
  if (data->notes_capacity - data->notes_used < length) {
    uint32_t capacity = data->notes_capacity != 0 ? data->notes_capacity : kNotesInitial;
    while (capacity - data->notes_used < length) capacity *= 2;
    char* grown = static_cast<char*>(realloc(data->notes, capacity));
    if (grown == nullptr) return false;
    data->notes = grown;
    data->notes_capacity = capacity;
  }
  memcpy(data->notes + data->notes_used, text, length);
  data->notes_used += length;
  return true;
}

// The annotations of one stack by value, as places in its notes: the text
// is kept whole (up to the line's size), so that a repeated word costs
// neither a map search nor a symbol lookup. One value per slot; a value
// that meets another in its slot is annotated again.
struct annotation_slot {
  target_addr value;
  uint32_t offset;
  uint32_t length;
  bool used;
};

struct annotation_memory {
  annotation_slot slots[STACK_ANNOTATION_SLOTS];
};

int note_for(const arch_desc* arch, stack_data* data, annotation_memory* remembered,
             map_list* maps, const mem_reader* memory, target_addr value, stack_line* line) {
  annotation_slot* slot = nullptr;
  if (remembered != nullptr) {
    // Fibonacci hashing spreads the word's high bits, where code addresses
    // of one library differ least.
    static_assert(STACK_ANNOTATION_SLOTS == 256, "the hash gives 8 bits");
#if TARGET_ADDR_BITS == 64
    slot = &remembered->slots[(value * 11400714819323198485ull) >> 56];
#else
    slot = &remembered->slots[(value * 2654435769u) >> 24];
#endif
    if (slot->used && slot->value == value) {
      line->note_offset = slot->offset;
      line->note_length = slot->length;
      return 0;
    }
  }
  char text[STACK_LINE_SIZE];
  line_builder made;
  line_builder_init(&made, text, sizeof(text));
  annotate(arch, maps, memory, value, &made);
  const uint32_t length = static_cast<uint32_t>(made.used);
  const uint32_t offset = data->notes_used;
  if (length != 0 && !add_note(data, text, length)) return ZV_ERR_NO_MEMORY;
  line->note_offset = offset;
  line->note_length = length;
  if (slot != nullptr) *slot = annotation_slot{value, offset, length, true};
  return 0;
}

int add_words(const arch_desc* arch, stack_data* out, annotation_memory* remembered,
              map_list* maps, const mem_reader* words_memory, const mem_reader* memory,
              target_addr* cursor, uint32_t count, int label) {
  if (count > STACK_WORDS_MAX) count = STACK_WORDS_MAX;
  target_addr words[STACK_WORDS_MAX];
  uint32_t got = mem_reader_read(words_memory, untag_address(arch, *cursor), words,
                                 count * TARGET_ADDR_SIZE) /
                 TARGET_ADDR_SIZE;
  int rc = 0;
  for (uint32_t i = 0; i < got && out->count < STACK_LINES_MAX; i++) {
    stack_line* line = &out->lines[out->count++];
    *line = stack_line{i == 0 && label >= 0 ? label : STACK_LABEL_NONE, *cursor, words[i], 0, 0};
    if (rc == 0) rc = note_for(arch, out, remembered, maps, memory, words[i], line);
    *cursor += TARGET_ADDR_SIZE;
  }
  return rc;
}

void add_gap(stack_data* out) {
  if (out->count < STACK_LINES_MAX) out->lines[out->count++] = stack_line{STACK_LABEL_GAP, 0, 0, 0, 0};
}

// The stack is read and shown at the frames' stack pointers without a tag.
int add_frames(const arch_desc* arch, const frame_list* frames, map_list* maps,
               const mem_reader* words_memory, const mem_reader* memory,
               annotation_memory* remembered, stack_data* out) {
  int rc = 0;
  bool cursor_set = false;
  target_addr cursor = 0;
  for (const unwind_frame* f = frames->first; f != nullptr && rc == 0; f = f->next) {
    if (f->sp == 0) {
      if (cursor_set) break;
      continue;
    }
    const target_addr sp = untag_address(arch, f->sp);
    if (!cursor_set) {
      // What the innermost function had pushed below its sp is often the
      // most telling part of a crash.
      cursor = sp - STACK_WORDS_BELOW_SP;
      cursor_set = true;
      rc = add_words(arch, out, remembered, maps, words_memory, memory, &cursor, STACK_WORDS_MAX,
                     STACK_LABEL_NONE);
      if (rc != 0) break;
    }
    if (cursor != sp) {
      add_gap(out);
      cursor = sp;
    }
    uint32_t count = STACK_WORDS_MAX;
    const unwind_frame* next = f->next;
    const target_addr next_sp = next != nullptr ? untag_address(arch, next->sp) : 0;
    if (next != nullptr && next->sp != 0 && next_sp >= sp) {
      target_addr words = (next_sp - sp) / TARGET_ADDR_SIZE;
      count = words > STACK_WORDS_MAX ? STACK_WORDS_MAX
              : words < 1             ? 1
                                      : static_cast<uint32_t>(words);
    }
    rc = add_words(arch, out, remembered, maps, words_memory, memory, &cursor, count,
                   static_cast<int>(f->index));
  }
  return rc;
}

// Whole words of a byte count.
constexpr uint32_t kWordMask = ~static_cast<uint32_t>(TARGET_ADDR_SIZE - 1);

// Fills window with what can be read of [start, start + 256). The readable
// part is [skip, skip + count) of the span, its bytes at window[0..count).
void read_window(const mem_reader* memory, target_addr start, uint8_t* window, uint32_t* skip_out,
                 uint32_t* count_out) {
  memset(window, 0, MEMORY_NEAR_WINDOW);
  uint32_t skip = 0;
  uint32_t count = mem_reader_read(memory, start, window, MEMORY_NEAR_WINDOW) & kWordMask;
  if (count == 0) {
    // The window may begin in an unmapped page and reach a mapped one.
    uint32_t page = system_page_size();
    skip = page - static_cast<uint32_t>(start % page);
    if (skip >= 1 && skip <= MEMORY_NEAR_WINDOW - 1) {
      count = mem_reader_read(memory, start + skip, window, MEMORY_NEAR_WINDOW - skip);
    } else {
      skip = 0;
    }
  } else if (count < MEMORY_NEAR_WINDOW) {
    // A reader that stopped early may still deliver the rest.
    count += mem_reader_read(memory, start + count, window + count, MEMORY_NEAR_WINDOW - count);
  }
  *skip_out = skip;
  *count_out = count & kWordMask;
}

}  // namespace

void format_frame_location(const unwind_frame* frame, char* out, size_t size) {
  if (size == 0) return;
  if (!frame->has_map) {
    snprintf(out, size, "<unknown>");
    return;
  }
  if (frame->map_name == nullptr || frame->map_name[0] == '\0') {
    snprintf(out, size, "<anonymous:%" ADDRESS_DIGITS ADDRESS_PRIx ">",
             static_cast<target_addr>(frame->map_start));
    return;
  }
  // Names of the crashed process's files and their sonames are escaped
  // piece by piece, so a cut never splits an escape. An APK path alone
  // does not say which of its libraries ran; the soname does.
  text_escape(out, size, frame->map_name, 0);
  if (frame->soname != nullptr) {
    size_t used = strlen(out);
    if (used + 2 < size) {
      out[used++] = '!';
      text_escape(out + used, size - used, frame->soname, 0);
    }
  }
}

int gather_frames(const frame_list* frames, frame_data** out, uint32_t* count) {
  *out = nullptr;
  *count = 0;
  if (frames->count == 0) return 0;
  frame_data* data = static_cast<frame_data*>(calloc(frames->count, sizeof(frame_data)));
  if (data == nullptr) return ZV_ERR_NO_MEMORY;
  uint32_t n = 0;
  for (const unwind_frame* f = frames->first; f != nullptr && n < frames->count; f = f->next) {
    frame_data* d = &data[n++];
    d->index = f->index;
    d->pc = f->pc;
    d->rel_pc = f->rel_pc;
    d->sp = f->sp;
    format_frame_location(f, d->location, sizeof(d->location));
    d->image_start_offset = f->image_start_offset;
    d->function_name = f->function_name != nullptr ? strdup(f->function_name) : nullptr;
    if (f->function_name != nullptr && d->function_name == nullptr) {
      release_frame_data(data, n);
      return ZV_ERR_NO_MEMORY;
    }
    d->function_offset = f->function_offset;
  }
  *out = data;
  *count = n;
  return 0;
}

void release_frame_data(frame_data* frames, uint32_t count) {
  if (frames == nullptr) return;
  for (uint32_t i = 0; i < count; i++) free(frames[i].function_name);
  free(frames);
}

int stack_data_init(stack_data* out) {
  *out = stack_data{};
  out->lines = static_cast<stack_line*>(malloc(STACK_LINES_MAX * sizeof(stack_line)));
  return out->lines != nullptr ? 0 : ZV_ERR_NO_MEMORY;
}

void release_stack_data(stack_data* data) {
  free(data->lines);
  free(data->notes);
  *data = stack_data{};
}

int gather_stack_words(stack_data* out, map_list* maps, const mem_reader* words,
                       const mem_reader* memory, target_addr* cursor, uint32_t count, int label,
                       const arch_desc* arch) {
  return add_words(arch != nullptr ? arch : arch_desc_own(), out, nullptr, maps, words, memory,
                   cursor, count, label);
}

int gather_stack(const frame_list* frames, map_list* maps, const mem_reader* memory,
                 stack_data* out, const arch_desc* arch) {
  int rc = stack_data_init(out);
  if (rc != 0) return rc;
  // The words of one thread come from a few pages: read each page once.
  // Images open through the process's own reader, which outlives them.
  mem_reader* cache = caching_reader_create(const_cast<mem_reader*>(memory), false);
  annotation_memory* remembered =
      static_cast<annotation_memory*>(calloc(1, sizeof(annotation_memory)));
  rc = add_frames(arch != nullptr ? arch : arch_desc_own(), frames, maps,
                  cache != nullptr ? cache : memory, memory, remembered, out);
  free(remembered);
  mem_reader_release(cache);
  return rc;
}

target_addr memory_near_start(const arch_desc* arch, target_addr value) {
  target_addr start = untag_address(arch, value) & ~static_cast<target_addr>(TARGET_ADDR_SIZE - 1);
  if (start >= 0x1020) start -= 32;
  // Unsigned: a start below 0x1000 wraps to a huge value as well.
  if (start - 0x1000u > arch->memory_near_span) return 0;
  return start;
}

void gather_memory_near(const arch_desc* arch, const target_regs* regs, const mem_reader* memory,
                        memory_near_data* out) {
  out->arch = arch;
  out->count = 0;
  for (uint32_t r = 0; r < arch->near_count && r < ARCH_MAX_NEAR; r++) {
    target_addr start = memory_near_start(arch, regs->r[arch->near[r].slot]);
    if (start == 0) continue;
    memory_near_block* block = &out->blocks[out->count++];
    block->reg = static_cast<int32_t>(r);
    block->start = start;
    read_window(memory, start, block->bytes, &block->skip, &block->count);
  }
}
