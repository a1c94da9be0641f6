#include "dumper/records/record_prefetch.h"

#include "dumper/process/target_process.h"
#include "dumper/records/record_sequence.h"

void start_record_prefetch(target_process* process, const record_options* options,
                           record_prefetch* prefetch) {
  // The log tool first: its runs take longest and cost the dumper nothing
  // while they run.
  start_log_tails(&prefetch->logs, process->pid, options->api_level, options->logcat_system_lines,
                  options->logcat_events_lines, options->logcat_main_lines);
  if (process->program_changed) return;
  // The longest reads first, so that the workers take them before the
  // short ones: smaps costs the kernel the most with many mappings, and
  // the socket tables the most otherwise.
  start_memory_info(&process->proc, &prefetch->memory_info);
  if (options->dump_network_info != 0) {
    start_network_info(&process->proc, options->api_level, &prefetch->network);
  }
  if (options->dump_open_files != 0) start_open_files(&process->proc, &prefetch->open_files);
}

namespace {

// A job never submitted has nothing to wait for.
bool job_pending(const worker_job* job) {
  return job->state != WORKER_JOB_IDLE && !worker_job_done(job);
}

}  // namespace

bool record_prefetch_done(const record_prefetch* prefetch) {
  if (job_pending(&prefetch->logs.job) || job_pending(&prefetch->open_files.job) ||
      job_pending(&prefetch->memory_info.job)) {
    return false;
  }
  for (const network_table_read& read : prefetch->network.reads) {
    if (job_pending(&read.job)) return false;
  }
  return true;
}

void release_record_prefetch(record_prefetch* prefetch) {
  release_log_tails(&prefetch->logs);
  release_open_files(&prefetch->open_files);
  release_network_info(&prefetch->network);
  release_memory_info(&prefetch->memory_info);
}
