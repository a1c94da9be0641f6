/*
 * Rebuilds a saved thread from its registers, maps and memory bytes, and unwinds it without a live
 * process. snapshot64_load has to succeed first, since it fills the descriptor, register slots,
 * fake memory and map list that snapshot64_walk hands to unwind_thread. The map list belongs to
 * the snapshot, the frame list to the walk's caller.
 */
#include "snapshot64.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"
#include "snapshot_files.h"
#include "test_files.h"

namespace {

// The ELF machine of each architecture name regs.txt may give.
const std::map<std::string, uint16_t> kMachines = {{"arm64", 183}, {"x86_64", 62}};

// Register names and their slots, per machine.
bool register_slot(uint16_t machine, const std::string& name, uint32_t* slot) {
  // Only arm64 names have slots here. For another machine no register is counted, and the load
  // ends with its "names no architecture or registers" error.
  if (machine != 183) return false;
  if (name == "sp") *slot = ARM64_REG_SP;
  else if (name == "pc") *slot = ARM64_REG_PC;
  else if (name == "pstate") *slot = ARM64_REG_PSTATE;
  else if (name.size() > 1 && name[0] == 'x') {
    char* end = nullptr;
    unsigned long n = strtoul(name.c_str() + 1, &end, 10);
    // x0 to x30 use their number as the slot. The end check refuses names such as x1b, and the
    // range check refuses x31.
    if (*end != '\0' || n > 30) return false;
    *slot = static_cast<uint32_t>(n);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The snapshot owns the list even when a load fails halfway, which is why the load's early returns
// do not release it.
snapshot64::~snapshot64() { map_list_release(maps); }

bool snapshot64_load(const std::string& dir, snapshot64* out, std::string* error) {
  std::string regs_text, maps, stack, copies;
  if (!read_file(dir + "/regs.txt", &regs_text) || !read_file(dir + "/maps.txt", &maps) ||
      !read_file(dir + "/stack.data", &stack)) {
    *error = "incomplete snapshot " + dir;
    return false;
  }
  read_file(dir + "/memory.txt", &copies);  // optional
  uint32_t named = 0;
  for (const std::string& line : lines_of(regs_text)) {
    char name[16];
    char value[32];
    if (sscanf(line.c_str(), "%15s %31s", name, value) != 2) continue;
    if (strcmp(name, "arch") == 0) {
      auto it = kMachines.find(value);
      out->arch = it != kMachines.end() ? arch_desc_for_machine(it->second) : nullptr;
      if (out->arch == nullptr) {
        *error = std::string("no descriptor for ") + value;
        return false;
      }
      continue;
    }
    const target_addr v = static_cast<target_addr>(strtoull(value, nullptr, 16));
    uint32_t slot;
    // The arch line has to come before the registers: a register line read while arch is still
    // null is skipped and not counted. pac_mask may stand anywhere and does not count as a
    // register.
    if (strcmp(name, "pac_mask") == 0) {
      out->pac_mask = v;
    } else if (out->arch != nullptr && register_slot(out->arch->e_machine, name, &slot)) {
      out->regs.r[slot] = v;
      named++;
    }
  }
  if (out->arch == nullptr || named == 0) {
    *error = "regs.txt names no architecture or registers";
    return false;
  }
  out->memory.reset(new fake_memory);
  if (!snapshot_load_windows(stack, 8, out->memory.get(), error)) return false;
  snapshot_load_copies(dir, copies, out->memory.get());
  out->maps = map_list_create();
  for (const std::string& line : lines_of(maps)) {
    snapshot_maps_line m;
    if (!snapshot_parse_maps_line(line, &m)) continue;
    if (map_list_add_line(out->maps, line.c_str()) != 0) {
      *error = "no memory for the maps";
      return false;
    }
    // The file where it stands is the mapped file: its device and inode,
    // and its bytes where the mapping shows them.
    if (m.name.empty() || m.name[0] != '/' || !snapshot_mark_mapped_file(out->maps->last, m.name)) {
      continue;
    }
    snapshot_map_file_bytes(m, m.name, out->memory.get());
  }
  return true;
}

int snapshot64_walk(snapshot64* snapshot, frame_list** frames) {
  target_thread thread;
  // Zeroing leaves frames null before the walk. Whatever list unwind_thread leaves there is handed
  // over regardless of its return code, so the caller frees it after a failure too.
  memset(&thread, 0, sizeof(thread));
  thread.state = THREAD_STATE_ATTACHED;
  thread.regs = snapshot->regs;
  const int rc = unwind_thread(&thread, snapshot->maps, snapshot->memory->reader(), snapshot->arch,
                               snapshot->pac_mask);
  *frames = thread.frames;
  return rc;
}

void snapshot64_free_frames(frame_list* frames) {
  if (frames == nullptr) return;
  for (unwind_frame* f = frames->first; f != nullptr;) {
    // Read before frame_release, because f must not be touched afterwards.
    unwind_frame* next = f->next;
    frame_release(f);
    f = next;
  }
  free(frames);
}
