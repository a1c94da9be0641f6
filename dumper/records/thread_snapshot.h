// What the backtrace, stack and memory-near sections of one thread print,
// resolved into plain self-contained data: names escaped as the lines show
// them, stack words with their annotations, the bytes near the registers.
// The gathering here is the only part that reads the crashed process, its
// maps and images; the writers format this data and nothing else.
//
// Each part is gathered right before its section is written, and the
// section reaches the file before the next part is gathered: a crash of the
// dumper in a lookup still leaves every section before it whole. One
// thread's snapshot is held at a time (bounded memory).
#ifndef ZV_DUMPER_RECORDS_THREAD_SNAPSHOT_H
#define ZV_DUMPER_RECORDS_THREAD_SNAPSHOT_H

#include <stddef.h>
#include <stdint.h>

#include "dumper/memory/arch_desc.h"
#include "dumper/memory/target_address.h"
#include "dumper/memory/target_regs.h"
#include "dumper/unwind/frame_list.h"

struct map_list;
struct mem_reader;

// The location text of a frame as the backtrace line prints it (511 bytes
// and its NUL): "    #NNN pc ADDRESS  ", the offset text and the function
// text share one formatted write of 1023 bytes with it.
#define FRAME_LOCATION_MAX 512

struct frame_data {
  uint32_t index;               // 0 for the innermost frame
  target_addr pc;                  // absolute pc, lowered by 1 for a return address
  target_addr rel_pc;              // in the image's address space; pc without a mapping
  target_addr sp;
  target_addr image_start_offset;  // of a library inside a larger file; 0 otherwise
  char* function_name;             // owned, as the symbol table has it (unescaped); or null
  target_addr function_offset;
  char location[FRAME_LOCATION_MAX];  // escaped (format_frame_location)
};

#define STACK_WORDS_MAX 16
// Slots of the stack's annotation memory: a thread's stack holds the same
// return addresses and pointers again and again, and each annotation costs
// a map search and a symbol lookup.
#define STACK_ANNOTATION_SLOTS 256
// A stack line's text, its newline included, fits in this many bytes; an
// annotation is cut where the line would pass it.
#define STACK_LINE_SIZE 512
// The most lines one stack gives: 16 words below frame 0, then per frame a
// gap line and up to 16 words.
#define STACK_LINES_MAX (STACK_WORDS_MAX + FRAME_LIST_MAX_FRAMES * (1 + STACK_WORDS_MAX))

// A stack line's label: a frame number (0 or more), or one of these.
#define STACK_LABEL_NONE (-1)  // nine spaces
#define STACK_LABEL_GAP (-2)   // the line "         ........  ........" (a column of
                               // ADDRESS_DOTS each, address_text.h)

// Bytes below frame 0's sp where the stack starts: STACK_WORDS_MAX words
// of the address size (64 in the i386 build, 128 in the 64-bit builds).
#define STACK_WORDS_BELOW_SP (STACK_WORDS_MAX * TARGET_ADDR_SIZE)

struct stack_line {
  int32_t label;
  target_addr address;
  target_addr value;
  uint32_t note_offset;  // the annotation: notes[note_offset, + note_length)
  uint32_t note_length;
};

struct stack_data {
  stack_line* lines;  // owned; STACK_LINES_MAX of room
  uint32_t count;
  char* notes;        // owned: the annotations, each once per value
  uint32_t notes_used;
  uint32_t notes_capacity;
};

#define MEMORY_NEAR_WINDOW 256

struct memory_near_block {
  int32_t reg;        // index into the architecture's near list (arch_desc.h)
  target_addr start;  // first address shown
  uint32_t skip;   // the readable part is [skip, skip + count) of the window,
  uint32_t count;  // its bytes at bytes[0, count)
  uint8_t bytes[MEMORY_NEAR_WINDOW];
};

struct memory_near_data {
  const arch_desc* arch;  // whose near list the blocks' reg index; null: the binary's own
  memory_near_block blocks[ARCH_MAX_NEAR];
  uint32_t count;
};

// "<unknown>" without a mapping, "<anonymous:%8x>" for a mapping without a
// name (%16x in the 64-bit builds), "path!soname" for a library stored at
// a non-zero offset inside a larger file (the frame carries a soname only
// then), else the path; path and soname escaped (text_escape.h), cut to
// whole escapes.
void format_frame_location(const unwind_frame* frame, char* out, size_t size);

// The frames of a walk, in order. Returns 0 with *out an array of *count
// frames (release_frame_data frees it), or ZV_ERR_NO_MEMORY with *out null.
int gather_frames(const frame_list* frames, frame_data** out, uint32_t* count);
void release_frame_data(frame_data* frames, uint32_t count);

// The stack of a walk: 16 unlabelled words (of the address size) below
// frame 0's sp, each
// frame's words up to the next frame's sp (1 to 16 of them) labelled with
// its index, a gap line wherever the words do not join. Words come from
// `memory` (through a page cache of this call's); each word is annotated
// with the mapping, library and function it points into, once per value.
// Returns 0 or ZV_ERR_NO_MEMORY (the lines gathered so far stay, and a
// line whose annotation found no room has none). Release with
// release_stack_data. The frames are a thread of `arch` (null: the
// binary's own): with top-byte tags (arm64) the stack is read and shown at
// the stack pointers without their tags, and a word is annotated with
// what its address without the tag points into; words show as read.
int gather_stack(const frame_list* frames, map_list* maps, const mem_reader* memory,
                 stack_data* out, const arch_desc* arch = nullptr);

// Adds up to count words (at most 16) at *cursor, as gather_stack does for
// one frame: the first labelled `label`, the rest STACK_LABEL_NONE; a short
// read drops the rest silently. Advances *cursor by TARGET_ADDR_SIZE per
// word. `out` must have been made by stack_data_init. Returns 0 or
// ZV_ERR_NO_MEMORY.
int gather_stack_words(stack_data* out, map_list* maps, const mem_reader* words,
                       const mem_reader* memory, target_addr* cursor, uint32_t count, int label,
                       const arch_desc* arch = nullptr);

// An empty stack_data with room for STACK_LINES_MAX lines: 0 or
// ZV_ERR_NO_MEMORY.
int stack_data_init(stack_data* out);
void release_stack_data(stack_data* data);

// Start of the window shown for a register value: the value's word, 32
// bytes back when that stays at 0x1000 or above; or 0 when the value gets no
// block (below 0x1000, or a window that starts past 0x1000 plus the
// architecture's memory_near_span: past the end of user space). A top-byte
// tag (arm64) is no part of the address: the window is the untagged one.
target_addr memory_near_start(const arch_desc* arch, target_addr value);

// One block per register of the architecture's near list, in that order,
// whose value passes the address test, read through `memory` (the crashed
// process's).
void gather_memory_near(const arch_desc* arch, const target_regs* regs, const mem_reader* memory,
                        memory_near_data* out);

#endif
