// The register set of the build: the crashed thread's registers as the
// unwinder sees them, one slot per DWARF register number of the
// architecture, each of the target address width.
//
// The i386 build keeps its 17 slots of i386 DWARF numbers (eax 0 ... eip
// 8; the slots above 8 stay zero). The 64-bit builds have 35 slots, enough
// for either 64-bit architecture they can read: x86_64 uses 0 to 16 (rip
// is 16, the return-address column), arm64 0 to 32 (x0-x30, sp 31, pc 32)
// and 34 for RA_SIGN_STATE. Which numbering a set holds is the
// architecture descriptor's business (arch_desc.h), not the set's.
#ifndef ZV_DUMPER_MEMORY_TARGET_REGS_H
#define ZV_DUMPER_MEMORY_TARGET_REGS_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

#if TARGET_ADDR_BITS == 64
#define TARGET_REGS_COUNT 35
#else
#define TARGET_REGS_COUNT 17
#endif

struct target_regs {
  target_addr r[TARGET_REGS_COUNT];
};

#if TARGET_ADDR_BITS == 64
// x86_64 DWARF register numbers.
enum x86_64_dwarf_reg {
  X86_64_REG_RAX = 0,
  X86_64_REG_RDX = 1,
  X86_64_REG_RCX = 2,
  X86_64_REG_RBX = 3,
  X86_64_REG_RSI = 4,
  X86_64_REG_RDI = 5,
  X86_64_REG_RBP = 6,
  X86_64_REG_RSP = 7,
  X86_64_REG_R8 = 8,  // r8 to r15 follow in order
  X86_64_REG_R15 = 15,
  X86_64_REG_RIP = 16,
};

// arm64 DWARF register numbers: x0 to x30 are 0 to 30.
enum arm64_dwarf_reg {
  ARM64_REG_X0 = 0,
  ARM64_REG_FP = 29,
  ARM64_REG_LR = 30,
  ARM64_REG_SP = 31,
  ARM64_REG_PC = 32,
  // The slot DWARF would give ELR_mode, which no user process has: it
  // carries pstate for the registers record.
  ARM64_REG_PSTATE = 33,
  ARM64_REG_RA_SIGN_STATE = 34,
};
#endif

#endif
