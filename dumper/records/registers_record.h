// The register block of one thread.
#ifndef ZV_DUMPER_RECORDS_REGISTERS_RECORD_H
#define ZV_DUMPER_RECORDS_REGISTERS_RECORD_H

#include "dumper/memory/target_regs.h"

struct target_thread;

// The block itself, for any register set. Returns 0 or the code of the
// failed write.
int write_register_block(int fd, const target_regs* regs);

// Writes the rows of the architecture's registers record (arch_desc.h;
// i386: eax ebx ecx edx / edi esi / ebp esp eip), each register as its name
// padded to the architecture's name width, a space and the value as
// address_text.h writes it, two spaces between registers, in one write,
// followed by an empty line; nothing (and 0) when the thread's state is not
// 0. Returns 0 or the code of the failed write.
int write_registers(int fd, const target_thread* thread);

#endif
