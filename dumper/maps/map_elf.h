// The ELF image behind a mapping, opened by one explicit step and kept in
// its map_entry: from the backing file when the file can be opened and holds
// the image (possibly at an offset inside a larger file), otherwise from
// the crashed process's memory. Each mapping is examined at most once.
#ifndef ZV_DUMPER_MAPS_MAP_ELF_H
#define ZV_DUMPER_MAPS_MAP_ELF_H

#include <stdint.h>

#include "dumper/elf/elf_image.h"
#include "dumper/maps/map_list.h"

struct mem_reader;

struct map_elf {
  mem_reader* reader;   // owned: offset 0 is the image's first byte
  uint32_t load_bias;   // as elf_image_open found it; 0 when none
  elf_image* image;     // owned
  elf_image* mini_debug_info;     // decoded .gnu_debugdata, made on first need
  int32_t mini_debug_info_tried;  // set once the decoding was attempted
  int32_t whole_file;  // reader spans the whole backing file from its first byte
  uint8_t build_id[ELF_BUILD_ID_MAX];  // map_elf_build_id's answer, once asked
  uint32_t build_id_size;
  int32_t build_id_tried;
};

// How far, in list entries each way, a mapping looks for another mapping
// of its file whose image it can share: the loader maps a library's
// segments side by side.
#define MAP_ELF_SHARE_REACH 8

// The entry's map_elf, opening it on the first call: the one step that
// opens an image and learns the entry's offsets; null when the mapping
// has no usable ELF image (an end not above start, a device, no ELF header
// in the file nor, for readable mappings, in memory at start, or an image
// that elf_image_open rejects). A file found at the entry's name is read
// only when it is the mapped file (map_entry_is_file); any other file
// there counts as gone, and the image is read from memory. Whatever the
// outcome, later calls return it without touching any file. On success
// from the file the entry's image_start_offset and offset_in_image say
// where the image lies. `memory` is the crashed process's memory
// (process_memory.h), which must outlive the map_elf: an image read from
// memory gets its own remote window over it, with a page cache (the
// process is stopped, so its image cannot change). Logs nothing.
// The mappings of one library share one map_elf (image, symbol and frame
// indexes, mini debug info): a mapping of a file whose image, opened for a
// neighbour of the same name, device and inode within MAP_ELF_SHARE_REACH
// entries, spans the whole file from its first byte takes that map_elf
// when the file holds no image of its own at the mapping's offset, as
// opening it again would find; elf_shared then marks it as not its own.
// The image is read from the file once.
map_elf* map_entry_open_image(map_entry* entry, const mem_reader* memory);

// pc - start + offset_in_image + load bias (0 without an ELF), in wrapping
// 32-bit arithmetic: the pc as an address of the ELF image, comparable with
// its symbol values and call-frame tables. Opens nothing: before
// map_entry_open_image it is the pc's offset in the mapping.
uint32_t map_entry_rel_pc(const map_entry* entry, uint32_t pc);

// The mapping's mini debug info image, decoding .gnu_debugdata on the first
// call (mini_debug_info_tried keeps a failure from being retried; the
// decoder logs it). Null when there is none. For the frame walker and
// map_elf_function_name.
elf_image* map_elf_mini_debug_info(map_elf* elf);

// The image's GNU build id (elf_image_build_id), read on the first call and
// kept: every frame in a library carries it. Returns its length, 0 for
// none, with *out at the bytes.
uint32_t map_elf_build_id(map_elf* elf, const uint8_t** out);

// The function covering rel_pc: from the main image's symbols, else from
// the mini debug info (decoded on this first need). Returns 0 with *name
// newly allocated (the caller frees it) and *offset = rel_pc - symbol value;
// or ZV_ERR_NOT_FOUND with *name null and *offset 0.
int map_elf_function_name(map_elf* elf, uint32_t rel_pc, char** name, uint32_t* offset);

// Frees the map_elf with its image, reader and mini debug info (null is
// ignored). For longer-lived users and tests; the dumper keeps its ELFs.
void map_elf_release(map_elf* elf);

#endif
