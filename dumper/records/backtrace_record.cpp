#include "dumper/records/backtrace_record.h"

#include <stdio.h>
#include <string.h>

#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/maps/map_elf.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"

namespace {

// "    #NNN pc XXXXXXXX  ", the offset text (20 at most) and the newline
// leave 980 bytes of one formatted write (1023) for the location (511) and
// the function text: " (", the name, "+", ten digits and ")".
constexpr size_t kFunctionText = 470;
constexpr size_t kEscapedFunction = kFunctionText - 14;

}  // namespace

void format_frame_location(map_entry* map, const mem_reader* memory, char* out, size_t size) {
  if (size == 0) return;
  if (map == nullptr) {
    snprintf(out, size, "<unknown>");
    return;
  }
  if (map->name == nullptr || map->name[0] == '\0') {
    snprintf(out, size, "<anonymous:%8x>", map->start);
    return;
  }
  // Names of the crashed process's files and their sonames are escaped
  // piece by piece, so a cut never splits an escape.
  text_escape(out, size, map->name, 0);
  // An APK path alone does not say which of its libraries ran; the soname
  // does. image_start_offset is known only once the ELF was opened, so the
  // ELF is opened first.
  map_elf* elf = map_entry_open_image(map, memory);
  if (map->image_start_offset != 0 && elf != nullptr) {
    const char* soname = elf_image_soname(elf->image);
    size_t used = strlen(out);
    if (soname[0] != '\0' && used + 2 < size) {
      out[used++] = '!';
      text_escape(out + used, size - used, soname, 0);
    }
  }
}

int write_backtrace(int fd, const target_thread* thread) {
  if (thread->state != THREAD_STATE_ATTACHED || thread->frames == nullptr) return 0;
  const frame_list* frames = thread->frames;
  int rc = write_string(fd, "backtrace:\n");
  if (rc != 0) return rc;
  char location[512];
  char offset[64];
  char function[kFunctionText];
  char escaped_function[kEscapedFunction];
  for (const unwind_frame* f = frames->first; f != nullptr; f = f->next) {
    format_frame_location(f->map, frames->memory, location, sizeof(location));
    offset[0] = '\0';
    if (f->map != nullptr && f->map->image_start_offset != 0) {
      snprintf(offset, sizeof(offset), " (offset 0x%x)", f->map->image_start_offset);
    }
    function[0] = '\0';
    if (f->function_name != nullptr) {
      // Symbol names come from the crashed process's files: escaped too.
      text_escape(escaped_function, sizeof(escaped_function), f->function_name, 0);
      if (f->function_offset != 0) {
        snprintf(function, sizeof(function), " (%s+%zu)", escaped_function,
                 static_cast<size_t>(f->function_offset));
      } else {
        snprintf(function, sizeof(function), " (%s)", escaped_function);
      }
    }
    rc = write_format(fd, "    #%02zu pc %08x  %s%s%s\n", static_cast<size_t>(f->index), f->rel_pc,
                      location, offset, function);
    if (rc != 0) return rc;
  }
  return write_string(fd, "\n");
}
