#include "dumper/process/pac_mask.h"

#include <errno.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include "common/error.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/process/target_process.h"

namespace {

// One dump, one process: the mask is the kernel's for all of its threads.
target_addr g_dump_mask = 0;

}  // namespace

int pac_mask_read(int32_t tid, target_addr* mask) {
  *mask = 0;
  // struct user_pac_mask: data_mask, insn_mask.
  uint64_t words[2] = {0, 0};
  struct iovec set = {words, sizeof(words)};
  errno = 0;
  if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(PAC_MASK_REGSET), &set) != 0) {
    return errno != 0 ? errno : ZV_ERR_SYSCALL;
  }
  if (set.iov_len != sizeof(words)) return ZV_ERR_BAD_DATA;
  // Return addresses are code addresses: the instruction mask applies.
  *mask = static_cast<target_addr>(words[1]);
  return 0;
}

void pac_mask_load(const target_process* process) {
  g_dump_mask = 0;
  if (!arch_desc_own()->pointer_auth) return;
  for (const target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    if (t->hold != THREAD_HOLD_STOPPED) continue;
    target_addr mask;
    if (pac_mask_read(t->tid, &mask) == 0) g_dump_mask = mask;
    return;
  }
}

target_addr pac_mask_of_dump() { return g_dump_mask; }
