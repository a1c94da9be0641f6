// One bounded run of the platform's log tool: another program, which can
// hang, trickle, flood or leave a daemon behind holding its output. It runs
// without a shell, from an argument vector, in a process group of its own,
// with its standard output a pipe to the dumper, standard input and error on
// /dev/null and no other descriptor of the dumper. Its output is read
// against a deadline on the monotonic clock; log_tool_stop kills the whole
// group and reaps the tool, so no process the dumper started outlives the
// run, and log_tool_kill_running does the same from a signal handler.
#ifndef ZV_DUMPER_RECORDS_LOG_TOOL_RUN_H
#define ZV_DUMPER_RECORDS_LOG_TOOL_RUN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// How long one run may take from its start to the end of its output. A
// real `logcat -d` of a few thousand lines is done in tens of milliseconds;
// the three buffers together stay within 3 s of the 30 s run whatever the
// tool does.
#define LOG_TOOL_DEADLINE_MS 1000

// Runs at once: one per log buffer of the section, all started together.
#define LOG_TOOL_RUNS_MAX 3

struct log_tool_run {
  pid_t pid;            // the tool, also its process group; 0 when none runs
  int output;           // read end of its standard output; -1 when none
  int64_t deadline_ns;  // CLOCK_MONOTONIC
  int slot;             // its place among the runs the handlers kill; -1: none
};

// What log_tool_read found.
enum log_tool_read_result {
  LOG_TOOL_READ_DATA = 0,  // bytes were read
  LOG_TOOL_READ_END,       // the output ended (or could not be read further)
  LOG_TOOL_READ_LATE,      // the deadline passed first
};

// Starts path with argv (argv[0] first, null-terminated; passed as it is:
// no word is expanded) and its deadline LOG_TOOL_DEADLINE_MS from now.
// Returns 0, or the errno of pipe or fork, or ENOENT or ENOTDIR for a path
// that does not exist (nothing runs then). A program that cannot be
// executed simply ends its output at once, and says nothing:
// its standard error is /dev/null. At most LOG_TOOL_RUNS_MAX runs at a
// time (ZV_ERR_RANGE beyond, nothing started); a run may be read and
// stopped on another thread than the one that started it.
int log_tool_start(log_tool_run* run, const char* path, char* const argv[]);

// Waits for output until the deadline; on LOG_TOOL_READ_DATA stores the
// count (at least 1, at most size) in *count.
log_tool_read_result log_tool_read(log_tool_run* run, char* buffer, size_t size, size_t* count);

// Kills the tool's process group (done or not: a daemon it left holding
// the pipe goes too), closes the pipe and reaps the tool. Safe to call on a
// run that did not start.
void log_tool_stop(log_tool_run* run);

// SIGKILL to the process groups of the runs in progress, if any.
// Async-signal-safe: for the alarm and the self-crash handler, whose
// process then dies and leaves the killed tool to be reaped by init.
void log_tool_kill_running();

#endif
