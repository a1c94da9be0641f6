// The "backtrace:" section of one thread: one line per frame of its
// frame_list.
#ifndef ZV_DUMPER_RECORDS_BACKTRACE_RECORD_H
#define ZV_DUMPER_RECORDS_BACKTRACE_RECORD_H

#include <stddef.h>

struct map_entry;
struct mem_reader;
struct target_thread;
struct unwind_frame;

// Where a frame's pc lies: "<unknown>" without a mapping,
// "<anonymous:%8x>" for a mapping without a name, "path!soname" for a
// library stored at a non-zero offset inside a larger file, else the path;
// path and soname escaped (text_escape.h), cut to whole escapes. May open
// the mapping's ELF (memory is the crashed process's).
void format_frame_location(map_entry* map, const mem_reader* memory, char* out, size_t size);

// Writes "backtrace:\n", "    #%02zu pc %08x  LOCATION[ (offset 0x%x)][ (FN[+OFF])]\n"
// per frame (FN escaped) and "\n". Nothing (and 0) when the thread's state is not 0 or it
// has no frame_list. Returns 0 or the code of the first failed write.
int write_backtrace(int fd, const target_thread* thread);

#endif
