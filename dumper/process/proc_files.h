// Where the per-process /proc files of the crashed process are read.
//
// Normally /proc/PID/. When the thread-group leader has exited (the main
// thread called pthread_exit) it stays a zombie for as long as other
// threads live, and every per-process file read through it (maps, smaps,
// cmdline, fd, net/..., ...) is empty; the same files read through a live
// thread, /proc/PID/task/TID/, describe the same process. The directory is
// chosen once per run, before anything reads those files, and every reader
// of them builds its path here.
//
// Nothing here logs or allocates.
#ifndef ZV_DUMPER_PROCESS_PROC_FILES_H
#define ZV_DUMPER_PROCESS_PROC_FILES_H

#include <stddef.h>
#include <stdint.h>

// Room for the longest directory and file name used with proc_path.
#define PROC_PATH_MAX 96

// Chooses the directory for process pid: /proc/PID/task/LIVE_TID/ when the
// leader is a zombie (State Z in /proc/PID/status) or its maps are empty,
// else /proc/PID/. A later call for another pid replaces the choice.
void proc_files_select(int32_t pid, int32_t live_tid);

// "<directory of pid>/<name>" into buf (name without a leading "/", e.g.
// "smaps", "net/tcp", "fd/3"). A pid that was never selected gets
// /proc/PID/. Returns 0, or ZV_ERR_NO_ROOM (buf holds a cut path) when
// size is too small.
int proc_path(int32_t pid, const char* name, char* buf, size_t size);

// True when the chosen directory of pid is a live thread's.
bool proc_files_through_thread(int32_t pid);

#endif
