// A snapshot of one stopped thread of a 64-bit process of another machine
// (an arm64 program stopped under an emulator's debugger stub), read back
// for the dumper's own walker, which unwinds it through that machine's
// architecture descriptor with no process at all.
//
// Directory format (numbers in hex, fields little-endian):
//   regs.txt    "arch arm64", "pac_mask 0x...", then one "NAME 0x..." line
//               per register: x0..x30, sp, pc, pstate
//   maps.txt    the process's /proc/PID/maps text; the files it names are
//               read where they stand
//   stack.data  windows of memory, one after the other: 8 bytes the
//               address of the window's first byte, 8 bytes its length, its
//               bytes
//   memory.txt  one line per copy of a mapping without a file: "0xSTART
//               COPY", COPY a file in the directory holding its bytes
// The load builds the map list from maps.txt and a fake process memory of
// the windows, the copies and each mapped file's bytes where its mappings
// show them.
#ifndef ZV_TESTS_SUPPORT_SNAPSHOT64_H
#define ZV_TESTS_SUPPORT_SNAPSHOT64_H

#include <memory>
#include <string>

#include "dumper/memory/arch_desc.h"
#include "dumper/memory/target_regs.h"
#include "fake_memory.h"

struct frame_list;
struct map_list;

struct snapshot64 {
  const arch_desc* arch = nullptr;
  target_addr pac_mask = 0;
  target_regs regs = {};
  map_list* maps = nullptr;
  std::unique_ptr<fake_memory> memory;
  ~snapshot64();
};

// Reads a snapshot directory. False with *error set.
bool snapshot64_load(const std::string& dir, snapshot64* out, std::string* error);

// Walks the snapshot's thread with unwind_thread through its architecture
// and mask. Returns unwind_thread's code; *frames gets the list (the
// caller frees it with snapshot64_free_frames).
int snapshot64_walk(snapshot64* snapshot, frame_list** frames);
void snapshot64_free_frames(frame_list* frames);

#endif
