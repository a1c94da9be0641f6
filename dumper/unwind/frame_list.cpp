/*
 * Builds, links and frees the frames of a backtrace. Each frame is one zeroed block with copies of
 * its mapping name and soname packed behind the struct, while the function name is a separate
 * allocation attached later. Appending only links and counts, so the walker numbers a frame from
 * the count beforehand.
 */
#include "dumper/unwind/frame_list.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "dumper/elf/elf_soname.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"

unwind_frame* frame_create(const map_entry* map, map_elf* elf) {
  const char* name = map != nullptr ? map->name : nullptr;
  const char* soname = nullptr;
  if (map != nullptr && map->image_start_offset != 0 && elf != nullptr) {
    soname = elf_image_soname(elf->image);
    if (soname[0] == '\0') soname = nullptr;
  }
  // Sizes include the NUL: with the name "a.so" (5 bytes), a soname starts 5 bytes past the
  // struct.
  const size_t name_size = name != nullptr ? strlen(name) + 1 : 0;
  const size_t soname_size = soname != nullptr ? strlen(soname) + 1 : 0;
  // One allocation per frame, as before the names came along.
  char* block = static_cast<char*>(calloc(1, sizeof(unwind_frame) + name_size + soname_size));
  if (block == nullptr) return nullptr;
  unwind_frame* frame = reinterpret_cast<unwind_frame*>(block);
  char* text = block + sizeof(unwind_frame);
  if (name != nullptr) {
    memcpy(text, name, name_size);
    frame->map_name = text;
    text += name_size;
  }
  if (soname != nullptr) {
    memcpy(text, soname, soname_size);
    frame->soname = text;
  }
  // Without a mapping, calloc's zeroes stand, so has_map stays 0.
  if (map != nullptr) {
    frame->has_map = 1;
    frame->map_start = map->start;
    frame->map_device = map->device;
    frame->map_inode = map->inode;
    frame->image_start_offset = map->image_start_offset;
  }
  if (elf != nullptr) {
    const uint8_t* id = nullptr;
    frame->build_id_size = map_elf_build_id(elf, &id);
    memcpy(frame->build_id, id, frame->build_id_size);
  }
  return frame;
}

void frame_release(unwind_frame* frame) {
  if (frame == nullptr) return;
  // The packed names go with the block; this one does not.
  free(frame->function_name);
  free(frame);
}

void frame_list_append(frame_list* list, unwind_frame* frame) {
  frame->next = nullptr;
  frame->prev = list->last;
  // A null last means an empty list, so first must be set too.
  if (list->last != nullptr) {
    list->last->next = frame;
  } else {
    list->first = frame;
  }
  list->last = frame;
  list->count++;
}
