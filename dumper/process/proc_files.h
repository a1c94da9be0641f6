// The one gate through which the dumper reaches /proc: it builds every path,
// opens (repeating on EINTR), reads links and lists directories. Nothing
// else formats a /proc path.
//
// A gate serves one target process (its target_process owns it) and
// everything that reads that process's /proc files takes it: nothing here
// is kept per run or keyed by pid.
//
// A process's own files are normally read in /proc/PID/. When the
// thread-group leader has exited (the main thread called pthread_exit) it
// stays a zombie for as long as other threads live, and every per-process
// file read through it (maps, smaps, cmdline, fd, net/..., ...) is empty;
// the same files read through a live thread, /proc/PID/task/TID/, describe
// the same process. The directory is chosen once per target, before
// anything reads those files.
//
// Tests point a gate at a fixture tree laid out like /proc. Nothing here
// logs; only proc_list allocates nothing either (it lists through a stack
// buffer).
#ifndef ZV_DUMPER_PROCESS_PROC_FILES_H
#define ZV_DUMPER_PROCESS_PROC_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Longest root proc_files_init accepts, terminator included.
#define PROC_ROOT_MAX 160
// Room for the root plus the longest directory and file name used here.
#define PROC_PATH_MAX (PROC_ROOT_MAX + 96)

// The /proc of one process. Plain data, filled by proc_files_init.
struct proc_files {
  char root[PROC_ROOT_MAX];  // "" after a failed init: every path fails to fit
  int32_t pid;
  int32_t tid;  // the live thread whose directory serves the process's files; 0: the leader's
};

// Points files at process pid, below root: a tree shaped like /proc (PID/,
// PID/task/TID/, meminfo, ...); null or "" is /proc itself. The process's
// files are read in the leader's directory until proc_files_select.
// Returns 0, or ZV_ERR_NO_ROOM for a root of PROC_ROOT_MAX bytes or more
// (files then opens nothing, as with a path that does not fit).
int proc_files_init(proc_files* files, const char* root, int32_t pid);

// Chooses the directory of the process: PID/task/LIVE_TID/ when the leader
// is a zombie (State Z in PID/status) or its maps are empty, else PID/.
void proc_files_select(proc_files* files, int32_t live_tid);

// "<chosen directory>/<name>" into buf (name without a leading "/", e.g.
// "smaps", "net/tcp", "fd/3"). Returns 0, or ZV_ERR_NO_ROOM (buf holds a
// cut path) when size is too small.
int proc_path(const proc_files* files, const char* name, char* buf, size_t size);

// True when the chosen directory is a live thread's.
bool proc_files_through_thread(const proc_files* files);

// Opens a file of the chosen directory read-only and close-on-exec,
// repeating on EINTR. Returns the descriptor, or -1 with errno set (0 when
// the path did not fit).
int proc_open(const proc_files* files, const char* name);

// The same for a file of one thread, "TID/<name>" (e.g. "comm"), which the
// kernel serves for any thread id whether or not it leads its group.
int proc_open_thread(const proc_files* files, int32_t tid, const char* name);

// The same for a system-wide file directly below the root ("meminfo").
int proc_open_system(const proc_files* files, const char* name);

// readlink of "<chosen directory>/<name>" (e.g. "fd/3"): at most size - 1
// bytes of the target into buf, always terminated when size > 0 (a longer
// target is cut, as readlink cuts it). Returns the length in buf, or -1
// (errno set, buf "") when the link cannot be read or is empty.
ssize_t proc_readlink(const proc_files* files, const char* name, char* buf, size_t size);

// Called once per directory entry with its NUL-terminated name ("." and
// ".." included, as the kernel lists them); a non-zero result ends the
// listing and is returned by it.
typedef int (*proc_list_fn)(const char* entry_name, void* context);

// Lists the directory "<chosen directory>/<name>" (e.g. "fd") in the
// kernel's order, through getdents. Returns the first non-zero callback
// result; 0 after the last entry, or when reading the directory fails part
// way (the listing then ends as the end would); or, when the directory
// cannot be opened, its errno / ZV_ERR_SYSCALL, with no call made.
int proc_list(const proc_files* files, const char* name, proc_list_fn fn, void* context);

// Lists the thread ids of the process, the entries of PID/task (always
// the leader's directory: a thread's own task directory lists only
// itself), as proc_list does.
int proc_list_tasks(const proc_files* files, proc_list_fn fn, void* context);

#endif
