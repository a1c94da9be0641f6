// The register block of one thread.
#ifndef ZV_DUMPER_RECORDS_REGISTERS_RECORD_H
#define ZV_DUMPER_RECORDS_REGISTERS_RECORD_H

struct target_thread;

// Writes eax ebx ecx edx / edi esi / ebp esp eip as %08x in one write,
// followed by an empty line; nothing (and 0) when the thread's state is not
// 0. Returns 0 or the code of the failed write.
int write_registers(int fd, const target_thread* thread);

#endif
