// The "build id:" section of the crashed thread: the mapping of the fault
// address, then each distinct library path of the backtrace once.
#ifndef ZV_DUMPER_RECORDS_BUILD_ID_RECORD_H
#define ZV_DUMPER_RECORDS_BUILD_ID_RECORD_H

#include <stdint.h>

struct target_process;
struct target_thread;

// Writes "build id:\n", one identity line per library (write_file_identity_line
// with build_id_md5 passed on), and "\n". Lines come from the mapping that
// holds the fault address (when the signal carries a non-zero one and the
// mapping has a name), then from the frames' mappings whose names begin with
// "/", each path once. A thread without a frame_list gives only the fault
// mapping's line. Returns 0 or the code of the first failed write.
int write_build_ids(int fd, const target_process* process, const target_thread* thread,
                    int32_t build_id_md5);

#endif
