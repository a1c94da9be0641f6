#include "dumper/maps/memory_image.h"

#include <stdlib.h>
#include <string.h>

#include "dumper/elf/elf_loaded_image.h"
#include "dumper/elf/loaded_image_reader.h"
#include "dumper/memory/caching_reader.h"
#include "dumper/maps/map_elf.h"
#include "dumper/memory/mem_reader.h"

const map_entry* memory_image_first_mapping(const map_entry* entry) {
  if (entry->name == nullptr || entry->name[0] == '\0' || entry->name[0] == '[') return nullptr;
  const map_entry* at = entry;
  for (uint32_t i = 0; at != nullptr && i <= MEMORY_IMAGE_MAX_MAPPINGS_BACK; i++, at = at->prev) {
    if (at->name == nullptr || strcmp(at->name, entry->name) != 0) return nullptr;
    if (at->offset == 0) return (at->flags & MAP_FLAG_READ) != 0 ? at : nullptr;
  }
  return nullptr;
}

map_elf* memory_image_open(map_entry* entry, const mem_reader* process) {
  const map_entry* first = memory_image_first_mapping(entry);
  if (first == nullptr) return nullptr;
  // The library's readable mappings from its first on say where each of
  // its file bytes lies: the kernel's own account, bss and gaps left out.
  loaded_image_run runs[LOADED_IMAGE_MAX_RUNS];
  uint32_t count = 0;
  bool holds_entry = false;
  for (const map_entry* e = first; e != nullptr && count < LOADED_IMAGE_MAX_RUNS; e = e->next) {
    if (e->name == nullptr || strcmp(e->name, entry->name) != 0) break;
    if (e == entry) holds_entry = true;
    if ((e->flags & MAP_FLAG_READ) == 0 || e->end <= e->start) continue;
    runs[count].offset = e->offset;
    runs[count].size = e->end - e->start;
    runs[count].address = e->start;
    count++;
  }
  if (!holds_entry || count == 0) return nullptr;
  // The whole address space, so that the mappings' addresses are offsets.
  // Through a page cache: the process is stopped, and the image's headers,
  // tables and call-frame data are read many small pieces at a time.
  mem_reader* window = remote_reader_create(process, 0, TARGET_ADDR_MAX);
  if (window == nullptr) return nullptr;
  mem_reader* memory = caching_reader_create(window, true);
  if (memory == nullptr) return nullptr;
  mem_reader* reader = loaded_image_reader_create(memory, runs, count);
  if (reader == nullptr) return nullptr;
  map_elf* elf = static_cast<map_elf*>(calloc(1, sizeof(map_elf)));
  if (elf != nullptr) {
    elf->reader = reader;
    if (elf_image_open_loaded(reader, first->start, &elf->image, &elf->load_bias) == 0) {
      entry->offset_in_image = entry->offset;
      entry->image_start_offset = 0;
      return elf;
    }
    free(elf);
  }
  mem_reader_release(reader);
  return nullptr;
}
