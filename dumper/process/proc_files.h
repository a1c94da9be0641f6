// The one gate through which the dumper reaches /proc: it builds every path,
// opens (repeating on EINTR), reads links and lists directories. Nothing
// else formats a /proc path.
//
// A process's own files are normally read in /proc/PID/. When the
// thread-group leader has exited (the main thread called pthread_exit) it
// stays a zombie for as long as other threads live, and every per-process
// file read through it (maps, smaps, cmdline, fd, net/..., ...) is empty;
// the same files read through a live thread, /proc/PID/task/TID/, describe
// the same process. The directory is chosen once per run, before anything
// reads those files.
//
// Tests point the gate at a fixture tree laid out like /proc
// (proc_files_set_root). Nothing here logs; only proc_list allocates
// nothing either (it lists through a stack buffer).
#ifndef ZV_DUMPER_PROCESS_PROC_FILES_H
#define ZV_DUMPER_PROCESS_PROC_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Longest root proc_files_set_root accepts, terminator included.
#define PROC_ROOT_MAX 160
// Room for the root plus the longest directory and file name used here.
#define PROC_PATH_MAX (PROC_ROOT_MAX + 96)

// Test seam: reads everything below root (a tree shaped like /proc: PID/,
// PID/task/TID/, meminfo, ...) instead of /proc. Null or "" restores /proc.
// Returns 0, or ZV_ERR_NO_ROOM (root unchanged) for a root of
// PROC_ROOT_MAX bytes or more.
int proc_files_set_root(const char* root);

// Chooses the directory for process pid: PID/task/LIVE_TID/ when the
// leader is a zombie (State Z in PID/status) or its maps are empty, else
// PID/. A later call for another pid replaces the choice.
void proc_files_select(int32_t pid, int32_t live_tid);

// "<directory of pid>/<name>" into buf (name without a leading "/", e.g.
// "smaps", "net/tcp", "fd/3"). A pid that was never selected gets PID/.
// Returns 0, or ZV_ERR_NO_ROOM (buf holds a cut path) when size is too small.
int proc_path(int32_t pid, const char* name, char* buf, size_t size);

// True when the chosen directory of pid is a live thread's.
bool proc_files_through_thread(int32_t pid);

// Opens a file of pid's chosen directory read-only and close-on-exec,
// repeating on EINTR. Returns the descriptor, or -1 with errno set (0 when
// the path did not fit).
int proc_open(int32_t pid, const char* name);

// The same for a file of one thread, "TID/<name>" (e.g. "comm"), which the
// kernel serves for any thread id whether or not it leads its group.
int proc_open_thread(int32_t tid, const char* name);

// The same for a system-wide file directly below the root ("meminfo").
int proc_open_system(const char* name);

// readlink of "<directory of pid>/<name>" (e.g. "fd/3"): at most size - 1
// bytes of the target into buf, always terminated when size > 0 (a longer
// target is cut, as readlink cuts it). Returns the length in buf, or -1
// (errno set, buf "") when the link cannot be read or is empty.
ssize_t proc_readlink(int32_t pid, const char* name, char* buf, size_t size);

// Called once per directory entry with its NUL-terminated name ("." and
// ".." included, as the kernel lists them); a non-zero result ends the
// listing and is returned by it.
typedef int (*proc_list_fn)(const char* entry_name, void* context);

// Lists the directory "<directory of pid>/<name>" (e.g. "fd") in the
// kernel's order, through getdents. Returns the first non-zero callback
// result; 0 after the last entry, or when reading the directory fails part
// way (the listing then ends as the end would); or, when the directory
// cannot be opened, its errno / ZV_ERR_SYSCALL, with no call made.
int proc_list(int32_t pid, const char* name, proc_list_fn fn, void* context);

// Lists the thread ids of pid, the entries of PID/task (always the
// leader's directory: a thread's own task directory lists only itself), as
// proc_list does.
int proc_list_tasks(int32_t pid, proc_list_fn fn, void* context);

#endif
