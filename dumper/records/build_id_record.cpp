#include "dumper/records/build_id_record.h"

#include <signal.h>
#include <string.h>

#include "common/output.h"
#include "common/signal_names.h"
#include "dumper/records/file_identity.h"
#include "dumper/maps/map_elf.h"
#include "dumper/process/target_process.h"
#include "dumper/records/signal_record.h"
#include "dumper/unwind/frame_list.h"

namespace {

bool has_name(const map_entry* map) { return map->name != nullptr && map->name[0] != '\0'; }

// True when a frame before `frame` already named this path.
bool listed_before(const unwind_frame* first, const unwind_frame* frame, const char* name) {
  for (const unwind_frame* f = first; f != frame; f = f->next) {
    if (f->map != nullptr && has_name(f->map) && strcmp(f->map->name, name) == 0) return true;
  }
  return false;
}

}  // namespace

int write_build_ids(int fd, const target_process* process, const target_thread* thread,
                    int32_t build_id_md5) {
  int rc = write_string(fd, "build id:\n");
  if (rc != 0) return rc;

  // The fault mapping comes first whatever it is (a "[stack" mapping too):
  // it tells what the bad address pointed into.
  const char* fault_name = nullptr;
  siginfo_t info;
  signal_record_siginfo(process, &info);
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.si_addr));
  if (signal_has_fault_address(&info) && address != 0) {
    map_entry* map = map_list_find(process->maps, address);
    if (map != nullptr && has_name(map)) {
      rc = write_file_identity_line(process->memory, map->name, map, fd, build_id_md5);
      if (rc != 0) return rc;
      fault_name = map->name;
    }
  }

  const frame_list* frames = thread->frames;
  for (const unwind_frame* f = frames != nullptr ? frames->first : nullptr; f != nullptr;
       f = f->next) {
    map_entry* map = f->map;
    if (map == nullptr || map->name == nullptr || map->name[0] != '/') continue;
    if (fault_name != nullptr && strcmp(map->name, fault_name) == 0) continue;
    if (listed_before(frames->first, f, map->name)) continue;
    rc = write_file_identity_line(process->memory, map->name, map, fd, build_id_md5);
    if (rc != 0) return rc;
  }
  return write_string(fd, "\n");
}
