// i386 register facts: the i386 DWARF numbering of the register set
// (target_regs.h) and the order in which the report shows registers. The
// i386 build only; the 64-bit builds take their numbering and names from
// the architecture descriptor (arch_desc.h).
#ifndef ZV_DUMPER_MEMORY_REGS_X86_H
#define ZV_DUMPER_MEMORY_REGS_X86_H

#include <stdint.h>

#include "dumper/memory/target_regs.h"

#if TARGET_ADDR_BITS == 32

enum x86_dwarf_reg {
  X86_REG_EAX = 0,
  X86_REG_ECX = 1,
  X86_REG_EDX = 2,
  X86_REG_EBX = 3,
  X86_REG_ESP = 4,
  X86_REG_EBP = 5,
  X86_REG_ESI = 6,
  X86_REG_EDI = 7,
  X86_REG_EIP = 8,
};

// The i386 code's names for the register set.
#define REGS_X86_COUNT TARGET_REGS_COUNT
typedef target_regs regs_x86;

struct register_name {
  int dwarf_reg;
  const char* name;
};

#define REGISTER_NAME_COUNT 9
// eax ebx ecx edx edi esi ebp esp eip: the report's order.
extern const register_name register_names[REGISTER_NAME_COUNT];

#endif

#endif
