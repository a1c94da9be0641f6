// The register block of one thread.
#ifndef ZV_DUMPER_RECORDS_REGISTERS_RECORD_H
#define ZV_DUMPER_RECORDS_REGISTERS_RECORD_H

#include "dumper/memory/regs_x86.h"

struct target_thread;

// The block itself, for any register set. Returns 0 or the code of the
// failed write.
int write_register_block(int fd, const regs_x86* regs);

// Writes the rows of register_rows.h (i386: eax ebx ecx edx / edi esi /
// ebp esp eip), each "    NAME VALUE" with names padded to
// REGISTER_NAME_WIDTH, values as address_text.h writes them and two spaces
// between registers, in one write, followed by an empty line; nothing (and
// 0) when the thread's state is not 0. Returns 0 or the code of the failed
// write.
int write_registers(int fd, const target_thread* thread);

#endif
