// The "logcat:" section: the tails of the main, system and events log
// buffers, limited to the crashed process's lines, as the platform's log
// tool prints them.
#ifndef ZV_DUMPER_RECORDS_LOGCAT_RECORD_H
#define ZV_DUMPER_RECORDS_LOGCAT_RECORD_H

#include <stdint.h>

// Path of the log tool, "/system/bin/logcat" by default. Only tests change
// it (to a stand-in on hosts that have no such tool); it must be a fixed
// path without shell characters, since it becomes part of a shell command.
extern const char* logcat_tool_path;

// Writes "logcat:\n", one block per non-zero count in the order main,
// system, events, then "\n"; all counts 0 write nothing at all. Returns 0 or
// the code of the first failed write (output.h). Logs nothing.
int write_logcat(int fd, int pid, int32_t api_level, uint32_t logcat_system_lines,
                 uint32_t logcat_events_lines, uint32_t logcat_main_lines);

// One block: the heading "--------- tail end of log NAME (COMMAND)\n", then
// what the tool prints, its control bytes other than tabs escaped
// (text_escape.h; below API level 24 only the pieces that hold " PID ").
// A tool that cannot be started leaves only the heading. buffer_name must be
// a lower-case word and priority an upper-case letter (they reach the shell):
// anything else gives ZV_ERR_INVALID without output. Returns 0, or the code
// of a failed write.
int write_log_tail(int pid, int fd, int32_t api_level, const char* buffer_name, uint32_t line_count,
                   char priority);

#endif
