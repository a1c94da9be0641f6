#include "dumper/maps/map_elf.h"

#include <elf.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_symbols.h"
#include "dumper/elf/image_file_reader.h"
#include "dumper/elf/mini_debug_info.h"
#include "dumper/memory/caching_reader.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/maps/memory_image.h"

namespace {

constexpr uint32_t kWholeFile = 0xFFFFFFFF;

// The class of the images the dumper reads: a process's libraries are of
// its ABI's class, which is the dumper's own.
constexpr uint8_t kElfClass = TARGET_ADDR_BITS == 64 ? ELFCLASS64 : ELFCLASS32;

// "\x7f" "ELF" and kElfClass at reader offset `at`; false on a failed read.
bool has_elf_header(const mem_reader* reader, target_addr at) {
  uint8_t ident[EI_CLASS + 1];
  return mem_reader_read(reader, at, ident, sizeof(ident)) == sizeof(ident) &&
         memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == kElfClass;
}

// The window from file `offset` (where an image begins) to the end of the
// file. Nothing is mapped until it is read, piece by piece, so a file of
// any size costs only the pieces its tables lie in.
int map_image_to_end(mem_reader* reader, target_addr offset) {
  return image_file_reader_set_window(reader, kWholeFile, static_cast<uint32_t>(offset));
}

// Leaves the file reader's window on the ELF image the entry's mapping
// belongs to and sets the entry's two offsets. Returns 0, or the reason the
// file road is abandoned (only used to choose the memory fallback).
int locate_image_in_file(map_entry* entry, mem_reader* reader) {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t file_size = 0;
  image_file_reader_identity(reader, &device, &inode, &file_size);
  // Another file at the name (the library deleted and replaced, a copy at
  // "NAME (deleted)", a directory mounted over): as if the file were gone.
  if (!map_entry_is_file(entry, device, inode)) return ENOENT;
  int rc;

  if (entry->offset == 0) {
    // The usual case: a library mapped from its first byte.
    if ((rc = map_image_to_end(reader, 0)) != 0) return rc;
    return has_elf_header(reader, 0) ? 0 : ZV_ERR_NOT_ELF;
  }

  target_addr size = entry->end - entry->start;
  if ((rc = image_file_reader_set_window(reader, size, entry->offset)) != 0) return rc;
  if (has_elf_header(reader, 0)) {
    // The image starts right at this mapping, inside a larger file (a
    // library stored uncompressed in an app package). The window must reach
    // the section headers, which usually lie beyond the mapped segment.
    entry->image_start_offset = entry->offset;
    target_addr extent = elf_image_extent(reader);
    if (extent > size && image_file_reader_set_window(reader, extent, entry->offset) != 0 &&
        (rc = image_file_reader_set_window(reader, size, entry->offset)) != 0) {
      return rc;
    }
    return 0;
  }

  // A later segment of a library that begins the file.
  if ((rc = map_image_to_end(reader, 0)) != 0) return rc;
  if (has_elf_header(reader, 0)) {
    entry->offset_in_image = entry->offset;
    return 0;
  }

  // A later segment of a library inside a larger file: the loader maps the
  // image's first, read-only segment just before it, from the same file.
  const map_entry* prev = entry->prev;
  if (prev == nullptr || prev->flags != MAP_FLAG_READ || prev->offset >= entry->offset ||
      prev->name == nullptr || strcmp(prev->name, entry->name) != 0) {
    return ZV_ERR_NOT_ELF;
  }
  target_addr prev_size = prev->end - prev->start;
  if ((rc = image_file_reader_set_window(reader, prev_size, prev->offset)) != 0) return rc;
  if (!has_elf_header(reader, 0)) return ZV_ERR_NOT_ELF;
  // An image that fits in the read-only segment cannot also hold this one.
  target_addr extent = elf_image_extent(reader);
  if (extent <= prev_size) return ZV_ERR_NOT_ELF;
  if ((rc = image_file_reader_set_window(reader, extent, prev->offset)) != 0) return rc;
  entry->offset_in_image = entry->offset - prev->offset;
  entry->image_start_offset = prev->offset;
  return 0;
}

// The file at the entry's name, as a reader whose window is final (its
// pieces are mapped as they are read) and whose descriptor is still open,
// with the entry's offsets set; null, with both offsets 0, when the file cannot be
// opened, is not the mapped file or holds no image for this mapping.
mem_reader* image_from_file(map_entry* entry) {
  mem_reader* reader = nullptr;
  if (image_file_reader_open(entry->name, &reader) != 0) return nullptr;
  if (locate_image_in_file(entry, reader) != 0) {
    entry->offset_in_image = 0;
    entry->image_start_offset = 0;
    mem_reader_release(reader);
    return nullptr;
  }
  return reader;
}

// The image of a mapping that must begin at the mapping's start (anonymous
// code, or what the loaded image did not explain), read from memory; null
// without memory for the reader.
mem_reader* image_at_mapping_start(const map_entry* entry, const mem_reader* memory) {
  mem_reader* reader = remote_reader_create(memory, entry->start, entry->end - entry->start);
  if (reader == nullptr) return nullptr;
  // Symbols, call-frame rows and trampoline checks come back to the same
  // few pages of an image in memory; keep them once there is one.
  if (has_elf_header(reader, 0)) {
    mem_reader* cached = caching_reader_create(reader, true);
    if (cached != nullptr) reader = cached;
  }
  return reader;
}

void release_image_and_reader(elf_image* image, mem_reader* reader) {
  if (image != nullptr) elf_image_release(image);
  mem_reader_release(reader);
}

// Opens the image through reader, which it takes over (null is a failure):
// on failure the reader is released here.
map_elf* build_map_elf(mem_reader* reader) {
  if (reader == nullptr) return nullptr;
  map_elf* elf = static_cast<map_elf*>(calloc(1, sizeof(map_elf)));
  if (elf != nullptr) {
    elf->reader = reader;
    if (elf_image_open(reader, &elf->image, &elf->load_bias) == 0) return elf;
    free(elf);
  }
  release_image_and_reader(nullptr, reader);
  return nullptr;
}

// A neighbour's image of the same file that this mapping would open too:
// one read from the file's first byte, where the file holds no image of its
// own at this mapping's offset (which would be a library inside a package).
map_elf* image_of_neighbour(const map_entry* entry) {
  const map_entry* directions[2] = {entry->prev, entry->next};
  for (int d = 0; d < 2; d++) {
    const map_entry* e = directions[d];
    for (int step = 0; e != nullptr && step < MAP_ELF_SHARE_REACH; step++) {
      if (e->name == nullptr || strcmp(e->name, entry->name) != 0) break;
      // One name, two files: each mapping's own image.
      if (e->inode != entry->inode || e->device != entry->device) break;
      map_elf* elf = e->elf;
      if (elf != nullptr && elf->whole_file) {
        const mem_reader* reader = elf->reader;
        if (entry->offset == 0) return elf;
        // As the window's own placement: at or past the end, no image.
        if (entry->offset >= image_file_reader_window_size(reader)) {
          return nullptr;
        }
        return has_elf_header(reader, entry->offset) ? nullptr : elf;
      }
      e = d == 0 ? e->prev : e->next;
    }
  }
  return nullptr;
}


// The roads in order: a neighbour's image of the same file, the file, the
// image as loaded, the bytes at the mapping's start. Each road that fails
// has released what it made.
map_elf* open_image(map_entry* entry, const mem_reader* memory) {
  if (entry->end <= entry->start || (entry->flags & MAP_FLAG_DEVICE) != 0) return nullptr;
  const bool named = entry->name != nullptr && entry->name[0] != '\0';
  if (named) {
    map_elf* shared = image_of_neighbour(entry);
    if (shared != nullptr) {
      entry->offset_in_image = entry->offset;
      entry->image_start_offset = 0;
      entry->elf_shared = 1;
      return shared;
    }
    mem_reader* file = image_from_file(entry);
    if (file != nullptr) {
      // A failed open is final: the bytes in memory are the same image.
      map_elf* elf = build_map_elf(file);
      if (elf != nullptr) {
        elf->whole_file = entry->image_start_offset == 0;
        // The pieces read later open the file for their own mmap.
        image_file_reader_close(elf->reader);
      }
      return elf;
    }
    // A library whose file is gone or unreadable, and the vdso: the image
    // as loaded, from the library's first mapping on.
    map_elf* loaded = memory_image_open(entry, memory);
    if (loaded != nullptr) return loaded;
  }
  if ((entry->flags & MAP_FLAG_READ) == 0) return nullptr;
  return build_map_elf(image_at_mapping_start(entry, memory));
}

}  // namespace

map_elf* map_entry_open_image(map_entry* entry, const mem_reader* memory) {
  if (entry->elf == nullptr && !entry->elf_tried) {
    entry->elf_tried = 1;
    entry->elf = open_image(entry, memory);
  }
  return entry->elf;
}

target_addr map_entry_rel_pc(const map_entry* entry, target_addr pc) {
  target_addr bias = entry->elf != nullptr ? entry->elf->load_bias : 0;
  return pc - entry->start + entry->offset_in_image + bias;
}

elf_image* map_elf_mini_debug_info(map_elf* elf) {
  if (elf->mini_debug_info == nullptr && !elf->mini_debug_info_tried) {
    elf->mini_debug_info_tried = 1;
    elf->mini_debug_info = elf_mini_debug_info_open(elf->image);
  }
  return elf->mini_debug_info;
}

int map_elf_function_name(map_elf* elf, target_addr rel_pc, char** name, target_addr* offset) {
  if (elf_image_find_function(elf->image, rel_pc, name, offset) == 0) return 0;
  elf_image* mini = map_elf_mini_debug_info(elf);
  if (mini == nullptr) return ZV_ERR_NOT_FOUND;
  return elf_image_find_function(mini, rel_pc, name, offset);
}

uint32_t map_elf_build_id(map_elf* elf, const uint8_t** out) {
  if (!elf->build_id_tried) {
    elf->build_id_size = elf_image_build_id(elf->image, elf->build_id);
    elf->build_id_tried = 1;
  }
  *out = elf->build_id;
  return elf->build_id_size;
}

void map_elf_release(map_elf* elf) {
  if (elf == nullptr) return;
  if (elf->mini_debug_info != nullptr) {
    // The mini debug info image owns its buffer reader.
    release_image_and_reader(elf->mini_debug_info, elf->mini_debug_info->reader);
  }
  release_image_and_reader(elf->image, elf->reader);
  free(elf);
}
