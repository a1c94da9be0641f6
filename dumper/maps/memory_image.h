// The ELF image of a mapping read from the crashed process's memory, for
// a library whose file cannot be used: removed or replaced after it was
// loaded (the mapping's name then ends in " (deleted)"), or unreadable.
// The image's headers lie in the library's first mapping (same name, file
// offset 0, readable), which is not the executable one, and the rest is
// found through its loaded segments (loaded_image_reader.h,
// elf_loaded_image.h). Pseudo-names ("[vdso]") are not taken here: such a
// mapping holds its whole image from its start.
#ifndef ZV_DUMPER_MAPS_MEMORY_IMAGE_H
#define ZV_DUMPER_MAPS_MEMORY_IMAGE_H

#include <stdint.h>

#include "dumper/maps/map_list.h"

struct mem_reader;

struct map_elf;

// Mappings looked at, going back from an entry, for its library's first
// one; the loader maps a library's segments next to each other, so its
// first mapping is a few lines up.
#define MEMORY_IMAGE_MAX_MAPPINGS_BACK 16

// The entry's library's first mapping: the entry itself or one of the
// MEMORY_IMAGE_MAX_MAPPINGS_BACK lines before it, all with the entry's
// name, the nearest with file offset 0; null when there is none, it is
// not readable, or the name is a pseudo-name ("[...]") or empty.
const map_entry* memory_image_first_mapping(const map_entry* entry);

// A map_elf for the entry from the image that begins at its library's
// first mapping, read through that mapping and the readable ones after it
// with the same name (at most LOADED_IMAGE_MAX_RUNS), which must include
// the entry; null otherwise (no first mapping, no ELF there, an image
// elf_image_open rejects, no memory). On success sets the entry's
// offset_in_image to its file offset, as the file would (so rel_pc comes
// out the same), and image_start_offset to 0. `process` is the crashed process's memory.
map_elf* memory_image_open(map_entry* entry, const mem_reader* process);

#endif
