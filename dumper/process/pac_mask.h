// Pointer authentication: the bits of a code address that carry the
// authentication code an arm64 function signs its return address with.
// The kernel picks them once for the whole process, so a dump reads the
// mask once, from any stopped thread, and the walker clears those bits
// from every return address it recovers (signed or not: the bits lie
// above every user address). A kernel or CPU without pointer
// authentication has no mask, and nothing is stripped.
#ifndef ZV_DUMPER_PROCESS_PAC_MASK_H
#define ZV_DUMPER_PROCESS_PAC_MASK_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

struct target_process;

// The regset of PTRACE_GETREGSET that holds the masks (<linux/elf.h>):
// two words, the data mask and the instruction mask.
#define PAC_MASK_REGSET 0x406

// Reads the instruction mask of the stopped thread `tid` into *mask: 0, or
// errno of the refused request (ZV_ERR_SYSCALL when it left none), or
// ZV_ERR_BAD_DATA for a reply of another length; *mask is 0 on failure.
int pac_mask_read(int32_t tid, target_addr* mask);

// Reads the mask once for the dump, from the first thread of `process`
// that is stopped, when the binary's architecture has pointer
// authentication; otherwise, and when no thread gives it, the dump's mask
// stays 0. Logs nothing: a missing mask is the normal case on older
// kernels.
void pac_mask_load(const target_process* process);

// The dump's mask, as pac_mask_load left it (0 before).
target_addr pac_mask_of_dump();

// A code address without its authentication code.
inline target_addr pac_strip(target_addr address, target_addr mask) { return address & ~mask; }

#endif
