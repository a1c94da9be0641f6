// The identity line that opens every dumped thread: pid, tid, the thread's
// name and the process's command line.
#ifndef ZV_DUMPER_RECORDS_THREAD_IDENTITY_H
#define ZV_DUMPER_RECORDS_THREAD_IDENTITY_H

struct target_process;
struct target_thread;

// Writes "pid: %d, tid: %d, name: %s  >>> %s <<<\n". A missing name or
// command line shows as "unknown"; both are escaped (text_escape.h).
// Returns the result of write_format: 0, an errno, ZV_ERR_SYSCALL or
// ZV_ERR_INVALID (negative descriptor).
int write_thread_identity(int fd, const target_thread* thread, const target_process* process);

#endif
