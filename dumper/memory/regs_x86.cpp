#include "dumper/memory/regs_x86.h"

#if TARGET_ADDR_BITS == 32
const register_name register_names[REGISTER_NAME_COUNT] = {
    {X86_REG_EAX, "eax"}, {X86_REG_EBX, "ebx"}, {X86_REG_ECX, "ecx"},
    {X86_REG_EDX, "edx"}, {X86_REG_EDI, "edi"}, {X86_REG_ESI, "esi"},
    {X86_REG_EBP, "ebp"}, {X86_REG_ESP, "esp"}, {X86_REG_EIP, "eip"},
};
#endif
