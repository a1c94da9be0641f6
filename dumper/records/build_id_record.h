// The "build id:" section of the crashed thread: the mapping of the fault
// address, then each distinct library path of the backtrace once. Gathered
// (the files opened, examined and digested) right before it is written.
#ifndef ZV_DUMPER_RECORDS_BUILD_ID_RECORD_H
#define ZV_DUMPER_RECORDS_BUILD_ID_RECORD_H

#include <stdint.h>

#include "dumper/records/file_identity.h"

struct frame_list;
struct target_process;

struct build_id_line_job;

struct build_id_data {
  file_identity* lines;  // owned; their paths point into `paths`
  uint32_t count;
  char* paths;           // owned
  build_id_line_job* jobs;  // owned; one per line, gathering it
};

// The lines of the section, in order: the mapping that holds the fault
// address (when the signal carries a non-zero one and the mapping has a
// name; its image opened now through the process's memory when nobody has
// yet), then the frames' mappings whose names begin with "/", each path
// once, described as the first frame in it says (build id, mapped file).
// Null frames give only the fault mapping's line. Each line is gathered by
// gather_file_identity with build_id_md5 passed on. Returns 0, or
// ZV_ERR_NO_MEMORY with no lines. Release with release_build_id_data.
int gather_build_ids(const target_process* process, const frame_list* frames,
                     int32_t build_id_md5, build_id_data* out);
// The same in two halves: start_build_ids chooses the lines (opening the
// fault mapping's image here, through the process's memory) and hands each
// line's file to the worker pool (worker_pool.h), which opens, examines and
// digests it; finish_build_ids waits for the lines that are not done yet.
// Between the two the lines are not to be read.
int start_build_ids(const target_process* process, const frame_list* frames,
                    int32_t build_id_md5, build_id_data* out);
void finish_build_ids(build_id_data* data);
// True when every line is gathered, so finish_build_ids would not wait.
bool build_ids_ready(const build_id_data* data);
// Waits for any line still being gathered, then frees.
void release_build_id_data(build_id_data* data);

// Writes "build id:\n", one write_file_identity_line per line, and "\n".
// Returns 0 or the code of the first failed write.
int write_build_ids(int fd, const build_id_data* data);

#endif
