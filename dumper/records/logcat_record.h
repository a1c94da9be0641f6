// The "logcat:" section: the tails of the main, system and events log
// buffers, limited to the crashed process's lines, as the platform's log
// tool prints them.
#ifndef ZV_DUMPER_RECORDS_LOGCAT_RECORD_H
#define ZV_DUMPER_RECORDS_LOGCAT_RECORD_H

#include <stdint.h>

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

#endif
