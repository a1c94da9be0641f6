// Offline replay of one stopped thread: a directory that holds what the
// walker needs to unwind the thread with no process at all, and the replay
// that walks it through buffer readers.
//
// Directory format (all text little-endian hex where numbers appear):
//   regs.txt    one line per register: "eax 0x...", ecx, edx, ebx, esp,
//               ebp, esi, edi, eip
//   maps.txt    the process's /proc/PID/maps text, as read
//   stack.data  stack windows, one after the other: 4 bytes the address of
//               the window's first byte, 4 bytes its length, its bytes. The
//               first runs from the thread's esp to the end of its mapping
//               (at most REPLAY_STACK_MAX); more windows do the same from
//               other stack pointers (a signal handler's alternate stack
//               and the interrupted stack lie in different mappings)
//   files.txt   one line per library file the maps name: "PATH COPY", COPY
//               a file name in the directory (the file's bytes, copied)
//   memory.txt  one line per readable mapping without a file that holds an
//               ELF image ([vdso]): "START COPY", COPY its bytes
// A replay builds the map list from maps.txt with every PATH replaced by
// its copy, and a fake process memory of the stack bytes, the memory
// copies, and each library file's bytes at the addresses its mappings show.
#ifndef ZV_TESTS_SUPPORT_OFFLINE_REPLAY_H
#define ZV_TESTS_SUPPORT_OFFLINE_REPLAY_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "dumper/memory/regs_x86.h"
#include "fake_memory.h"

struct map_list;
struct frame_list;

// Bytes of stack kept above esp.
#define REPLAY_STACK_MAX (1024u * 1024u)

// Writes the directory (created if missing) for a thread of `pid` whose
// registers are `regs`; pid must be stopped by the caller (and readable
// with process_vm_readv). `more_sps` are further stack pointers whose
// mappings are kept from there up (the sp of every frame a live walk
// found). False with *error set.
bool replay_capture(pid_t pid, const regs_x86& regs, const std::vector<uint32_t>& more_sps,
                    const std::string& dir, std::string* error);

struct offline_thread {
  regs_x86 regs;
  map_list* maps = nullptr;
  std::unique_ptr<fake_memory> memory;
  ~offline_thread();
};

// Reads a directory written by replay_capture. False with *error set.
bool replay_load(const std::string& dir, offline_thread* out, std::string* error);

// Walks the loaded thread with the dumper's own walker. Returns
// unwind_thread's code; *frames gets the list (kept until exit).
int replay_walk(offline_thread* thread, frame_list** frames);

#endif
