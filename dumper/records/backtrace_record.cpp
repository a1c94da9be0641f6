#include "dumper/records/backtrace_record.h"

#include <stdio.h>
#include <string.h>

#include "common/output.h"
#include "dumper/elf/elf_image.h"
#include "dumper/process/map_elf.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"

void format_frame_location(map_entry* map, const mem_reader* memory, char* out, size_t size) {
  if (map == nullptr) {
    snprintf(out, size, "<unknown>");
    return;
  }
  if (map->name == nullptr || map->name[0] == '\0') {
    snprintf(out, size, "<anonymous:%8x>", map->start);
    return;
  }
  // An APK path alone does not say which of its libraries ran; the soname
  // does. image_start_offset is known only once the ELF was opened, so the
  // ELF is opened first.
  map_elf* elf = map_entry_get_elf(map, memory);
  if (map->image_start_offset != 0 && elf != nullptr) {
    const char* soname = elf_image_soname(elf->image);
    if (soname[0] != '\0') {
      snprintf(out, size, "%s!%s", map->name, soname);
      return;
    }
  }
  snprintf(out, size, "%s", map->name);
}

int write_backtrace(int fd, const target_thread* thread) {
  if (thread->state != THREAD_STATE_ATTACHED || thread->frames == nullptr) return 0;
  const frame_list* frames = thread->frames;
  int rc = write_string(fd, "backtrace:\n");
  if (rc != 0) return rc;
  char location[512];
  char offset[64];
  char function[512];
  for (const unwind_frame* f = frames->first; f != nullptr; f = f->next) {
    format_frame_location(f->map, frames->memory, location, sizeof(location));
    offset[0] = '\0';
    if (f->map != nullptr && f->map->image_start_offset != 0) {
      snprintf(offset, sizeof(offset), " (offset 0x%x)", f->map->image_start_offset);
    }
    function[0] = '\0';
    if (f->function_name != nullptr) {
      if (f->function_offset != 0) {
        snprintf(function, sizeof(function), " (%s+%zu)", f->function_name,
                 static_cast<size_t>(f->function_offset));
      } else {
        snprintf(function, sizeof(function), " (%s)", f->function_name);
      }
    }
    rc = write_format(fd, "    #%02zu pc %08x  %s%s%s\n", static_cast<size_t>(f->index), f->rel_pc,
                      location, offset, function);
    if (rc != 0) return rc;
  }
  return write_string(fd, "\n");
}
