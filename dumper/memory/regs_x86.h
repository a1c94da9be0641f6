// i386 register facts: the i386 DWARF numbering of the register set
// (target_regs.h), the order in which the report shows registers, and the
// kernel's layouts that registers are read from, decoded here and nowhere
// else. The i386 build only; the 64-bit builds take their numbering, names
// and layouts from the architecture descriptor (arch_desc.h).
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

// Bytes of the kernel's i386 user_regs_struct, as PTRACE_GETREGS fills it:
// ebx ecx edx esi edi ebp eax ds es fs gs orig_eax eip cs eflags esp ss.
#define X86_USER_REGS_SIZE 68

// Bytes of the kernel's i386 sigcontext up to and including eip: gs fs es
// ds edi esi ebp esp ebx edx ecx eax trapno err eip. A signal frame holds
// one, and a ucontext's uc_mcontext.gregs is the same layout.
#define X86_SIGCONTEXT_GREGS_SIZE 60

// Sets the general registers (DWARF slots 0 to 8) from X86_USER_REGS_SIZE
// bytes at user_regs; the other slots keep what they hold.
void regs_from_user_regs(const void* user_regs, regs_x86* regs);

// The same from X86_SIGCONTEXT_GREGS_SIZE bytes of a sigcontext, or of a
// ucontext's gregs. Neither needs the bytes aligned.
void regs_from_sigcontext(const void* sigcontext, regs_x86* regs);

#endif

#endif
