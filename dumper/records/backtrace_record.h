// The "backtrace:" section of one thread: one line per gathered frame
// (thread_snapshot.h).
#ifndef ZV_DUMPER_RECORDS_BACKTRACE_RECORD_H
#define ZV_DUMPER_RECORDS_BACKTRACE_RECORD_H

#include <stdint.h>

struct frame_data;

// Writes "backtrace:\n", "    #%02zu pc %08x  LOCATION[ (offset 0x%x)][ (FN[+OFF])]\n"
// per frame (rel_pc, in 16 digits in the 64-bit builds; FN escaped, cut to
// whole escapes) and "\n". Returns 0 or the code of the first failed write.
int write_backtrace(int fd, const frame_data* frames, uint32_t count);

#endif
