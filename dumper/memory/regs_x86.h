// i386 register facts: the register set indexed by DWARF register number
// and the order in which the report shows registers.
#ifndef ZV_DUMPER_MEMORY_REGS_X86_H
#define ZV_DUMPER_MEMORY_REGS_X86_H

#include <stdint.h>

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

#define REGS_X86_COUNT 17

struct regs_x86 {
  uint32_t r[REGS_X86_COUNT];
};

struct register_name {
  int dwarf_reg;
  const char* name;
};

#define REGISTER_NAME_COUNT 9
// eax ebx ecx edx edi esi ebp esp eip: the report's order.
extern const register_name register_names[REGISTER_NAME_COUNT];

#endif
