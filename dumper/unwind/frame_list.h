// One thread's backtrace, innermost frame first, as the frame walker builds
// it and the record writers print it.
#ifndef ZV_DUMPER_UNWIND_FRAME_LIST_H
#define ZV_DUMPER_UNWIND_FRAME_LIST_H

#include <stdint.h>


struct map_entry;
struct map_list;
struct mem_reader;
struct target_thread;

struct unwind_frame {
  map_entry* map;         // mapping that holds the pc, or null
  uint32_t index;         // 0 for the innermost frame
  uint32_t pc;            // absolute pc, lowered by 1 for a return address
  uint32_t rel_pc;        // the pc in the ELF image's address space; pc without a mapping
  uint32_t sp;            // esp of the frame
  char* function_name;    // owned, or null
  uint32_t function_offset;  // rel_pc minus the function's start; 0 without a name
  unwind_frame* next;
  unwind_frame* prev;
};

// What the walk found, and nothing else: the gathering (thread_snapshot.h)
// is handed the maps and memory it reads.
struct frame_list {
  unwind_frame* first;
  unwind_frame* last;
  uint32_t count;
};

#define FRAME_LIST_MAX_FRAMES 256

// Builds thread->frames. The walk ends at FRAME_LIST_MAX_FRAMES, at a
// return address of 0, at a step back to a pc and sp pair it has been at
// (a step without progress is one), and at a return address outside every
// executable mapping (frame 0 and a pc restored from a signal frame are
// kept wherever they are). Returns 0 (a list, possibly of one frame, is
// stored), ZV_ERR_NOT_UNWINDABLE when the thread's state is not 0 (nothing
// built), or ZV_ERR_NO_MEMORY when the list cannot be allocated. `memory`
// reads the crashed process (offset = address) and opens the images of
// mappings found only in memory; it must outlive the maps' images. The walk
// reads it through a page cache of its own.
int unwind_thread(target_thread* thread, map_list* maps, mem_reader* memory);

// Appends a frame at the end of the list (for the walker and for tests
// that build lists by hand).
void frame_list_append(frame_list* list, unwind_frame* frame);

#endif
