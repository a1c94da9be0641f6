// The "logcat:" section: the tails of the main, system and events log
// buffers, limited to the crashed process's lines, as the platform's log
// tool prints them.
#ifndef ZV_DUMPER_RECORDS_LOGCAT_RECORD_H
#define ZV_DUMPER_RECORDS_LOGCAT_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "common/worker_pool.h"
#include "dumper/records/log_tool_run.h"

// Path of the log tool, "/system/bin/logcat" by default. Only tests change
// it (to a stand-in on hosts that have no such tool). It is executed as it
// is, without a shell.
extern const char* logcat_tool_path;

// Most bytes of the tool's output that one block copies, counted as
// written (escaped). A real tail of a few thousand lines is well under a
// tenth of this; with three blocks a flooding tool adds at most 3 MiB to the
// tombstone.
#define LOG_TOOL_OUTPUT_BUDGET 1048576u

// Writes "logcat:\n", one block per non-zero count in the order main,
// system, events, then "\n"; all counts 0 write nothing at all. Returns 0 or
// the code of the first failed write (output.h). Logs nothing.
int write_logcat(int fd, int pid, int32_t api_level, uint32_t logcat_system_lines,
                 uint32_t logcat_events_lines, uint32_t logcat_main_lines);

// One block: the heading "--------- tail end of log NAME (COMMAND)\n", then
// what the tool prints, its bytes other than tabs escaped (text_escape.h; a
// NUL is "\x00"), in lines of at most 1023 bytes before escaping, a longer
// one in pieces; below API level 24 only the pieces that hold " PID ". The
// tool runs from the words of COMMAND as they are, without a shell
// (log_tool_run.h). Every copied line ends with a newline, the tool's last
// one too. A tool still going at LOG_TOOL_DEADLINE_MS, or whose output
// passes LOG_TOOL_OUTPUT_BUDGET, is killed and the block ends with
// "--------- log tool stopped: no end after 1000 ms" or "--------- log tool
// stopped: output over 1048576 bytes". A tool that cannot be started
// leaves only the heading. buffer_name must be a lower-case word and
// priority an upper-case letter: anything else gives ZV_ERR_INVALID without
// output. Returns 0, or the code of a failed write.
int write_log_tail(int pid, int fd, int32_t api_level, const char* buffer_name, uint32_t line_count,
                   char priority);

// What a block collected while the dumper went on: its bytes as
// write_log_tail would have written them after the heading.
struct log_kept {
  char* data;  // owned
  size_t length;
  size_t capacity;
};

// One block: what it runs and shows, its run, what it collected.
struct log_tail {
  const char* buffer_name;
  char pid_filter[32];  // below API 24: " PID "
  char pid_text[16];
  char count_text[16];
  char filter[4];
  char command[128];    // as the heading shows it
  bool runnable;        // the command fit its heading
  char* argv[12];
  log_tool_run run;
  log_kept kept;
};

// The section's blocks, started together and collected on a worker.
struct log_tails {
  uint32_t count;  // blocks, in the section's order
  log_tail tails[LOG_TOOL_RUNS_MAX];
  worker_job job;
  int started;
};

// Starts the tool for every non-zero count at once, in the order main,
// system, events, and hands their collection to the worker pool: each
// output is read and kept (escaped, filtered and within its deadline and
// budget exactly as write_log_tail copies it) while the dumper goes on.
void start_log_tails(log_tails* tails, int pid, int32_t api_level, uint32_t logcat_system_lines,
                     uint32_t logcat_events_lines, uint32_t logcat_main_lines);

// The section from what was collected, waiting for what is not yet: the
// same bytes as write_logcat with the same counts. Returns 0 or the code
// of the first failed write.
int write_logcat_collected(int fd, log_tails* tails);

// Waits for the collection (the runs are stopped by then) and frees it.
void release_log_tails(log_tails* tails);

#endif
