// The work of the report's later sections that does not depend on the walk
// of the threads, started right after the threads are held so that it runs
// on the worker pool (worker_pool.h) while the main thread walks and writes:
// the log tool's three runs, the descriptor list, the socket tables and the
// smaps sums. The sections are still written in their order, each from what
// was gathered ahead, with the bytes they would have had; only the reading
// moved. Without workers every part is read when it is started, on the main
// thread, and the dumper takes the sequential road instead (no prefetch).
#ifndef ZV_DUMPER_RECORDS_RECORD_PREFETCH_H
#define ZV_DUMPER_RECORDS_RECORD_PREFETCH_H

#include "dumper/records/logcat_record.h"
#include "dumper/records/memory_info_record.h"
#include "dumper/records/network_info_record.h"
#include "dumper/records/open_files_record.h"

struct record_options;
struct target_process;

struct record_prefetch {
  log_tails logs;
  open_files_kept open_files;
  network_kept network;
  memory_info_kept memory_info;
};

// Starts what the options ask for, for the held process (only the log
// tool's runs after a program change, the only section that still reads).
// *prefetch must be zero-filled before.
void start_record_prefetch(target_process* process, const record_options* options,
                           record_prefetch* prefetch);

// True once nothing started is still being read or collected: the
// sections will not wait.
bool record_prefetch_done(const record_prefetch* prefetch);

// Waits for what is still running and frees what was kept.
void release_record_prefetch(record_prefetch* prefetch);

#endif
