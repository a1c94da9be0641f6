// "memory near REG:" blocks: 256 bytes around each register that looks like
// an address, with dashes where the crashed process's memory is unreadable.
#ifndef ZV_DUMPER_RECORDS_MEMORY_NEAR_RECORD_H
#define ZV_DUMPER_RECORDS_MEMORY_NEAR_RECORD_H

#include <stdint.h>

struct mem_reader;
struct target_thread;

#define MEMORY_NEAR_WINDOW 256

// Start of the window shown for a register value, or 0 when the value gets
// no block (below 0x1000, or too close to the top of the address space).
uint32_t memory_near_start(uint32_t value);

// One block per register of register_names whose value passes the address
// test, each ended by an empty line, read through `memory` (the crashed
// process's). Returns 0 or the code of the first failed write.
int write_memory_near(int fd, const target_thread* thread, const mem_reader* memory);

#endif
