// One thread's backtrace, innermost frame first, as the frame walker builds
// it and the record writers print it.
#ifndef ZV_DUMPER_UNWIND_FRAME_LIST_H
#define ZV_DUMPER_UNWIND_FRAME_LIST_H

#include <stdint.h>

#include "dumper/elf/elf_image.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/memory/target_address.h"

struct map_elf;
struct map_entry;
struct map_list;
struct mem_reader;
struct target_thread;

// A frame carries what its mapping and image say about it, copied when the
// frame is made: the gathering and the writers need no map list, and a
// frame points into nothing but itself.
struct unwind_frame {
  uint32_t index;         // 0 for the innermost frame
  target_addr pc;         // absolute pc, lowered to its call for a return address
  target_addr rel_pc;     // the pc in the ELF image's address space; pc without a mapping
  target_addr sp;         // the stack pointer of the frame
  char* function_name;    // owned, or null
  target_addr function_offset;  // rel_pc minus the function's start; 0 without a name
  int32_t has_map;           // a mapping holds the pc; the fields below describe it
  target_addr map_start;
  uint32_t map_device;       // of the mapped file, as map_entry keeps it
  uint64_t map_inode;
  target_addr image_start_offset;  // of a library inside a larger file; 0 otherwise
  const char* map_name;  // the mapping's name as the maps have it; null for none
  const char* soname;    // the image's, only when image_start_offset is not 0; or null
  uint32_t build_id_size;  // 0 without an image or a build id
  uint8_t build_id[ELF_BUILD_ID_MAX];
  unwind_frame* next;
  unwind_frame* prev;
};

// What the walk found, and nothing else.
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
// reads it through a page cache of its own. The registers, trampolines,
// return-address adjustment and the guess for a frame without call-frame
// information (x86: the word at sp; arm64: the link register, on the
// first frame only) are the binary's own architecture's.
int unwind_thread(target_thread* thread, map_list* maps, mem_reader* memory);
// The same for a thread of `arch` (a test's, or an offline unwind of
// another machine's snapshot): its registers hold arch's numbering. The
// first form strips the dump's pointer-authentication mask
// (pac_mask_of_dump) from return addresses; this one strips `pac_mask`
// (an architecture without pointer authentication strips nothing).
// Addresses of an architecture with top-byte tags (arm64) lose them
// before map lookups and reads; the frames keep pc and sp as found.
int unwind_thread(target_thread* thread, map_list* maps, mem_reader* memory,
                  const arch_desc* arch, target_addr pac_mask = 0);

// A new frame for a pc in `map` (null for none) whose image is `elf` (null
// for none), with the mapping's facts copied in: its names live in the
// frame's own allocation. The soname is asked of the image only for a
// library stored inside a larger file, the one case a location shows it.
// pc, sp and the function are the caller's to set. Null when out of
// memory. Free with frame_release.
unwind_frame* frame_create(const map_entry* map, map_elf* elf);
void frame_release(unwind_frame* frame);

// Appends a frame at the end of the list (for the walker and for tests
// that build lists by hand).
void frame_list_append(frame_list* list, unwind_frame* frame);

#endif
