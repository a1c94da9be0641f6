// Opening a file without losing the open to a signal.
#ifndef ZV_COMMON_FILE_OPEN_H
#define ZV_COMMON_FILE_OPEN_H

// open(path, flags) repeated while a signal interrupts it (EINTR). errno is
// cleared before each attempt, so a failure that leaves errno 0 still shows
// as such (zv_errno_or_syscall). Returns the descriptor, or -1 with errno
// set by the last attempt. No mode: nothing here creates files.
// Signal-safe.
int open_retry(const char* path, int flags);

#endif
