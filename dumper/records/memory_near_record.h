// "memory near REG:" blocks: 256 bytes around each register that looks like
// an address, with dashes where the crashed process's memory was
// unreadable, as gathered (thread_snapshot.h).
#ifndef ZV_DUMPER_RECORDS_MEMORY_NEAR_RECORD_H
#define ZV_DUMPER_RECORDS_MEMORY_NEAR_RECORD_H

struct memory_near_data;

// One block per gathered register, each ended by an empty line. Returns 0
// or the code of the first failed write.
int write_memory_near(int fd, const memory_near_data* near);

#endif
