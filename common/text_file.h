// The text of a small file such as /proc/PID/comm or /proc/PID/cmdline,
// whole, where read_line_file stops at the first newline: a thread name or a
// program name may itself hold a newline, and the report shows it escaped
// (text_escape.h) instead of losing what follows it.
#ifndef ZV_COMMON_TEXT_FILE_H
#define ZV_COMMON_TEXT_FILE_H

#include <stddef.h>

// The most that is read of such a file.
#define TEXT_FILE_MAX 255

// Reads at most TEXT_FILE_MAX bytes of path, cuts them at the first NUL (so
// /proc/PID/cmdline gives the program name), trims white space at both ends
// (the kernel's closing newline of comm included) and copies at most
// out_size - 1 bytes to out. Newlines inside the text stay. Returns 0,
// errno / ZV_ERR_SYSCALL (open or read failed, empty file or a leading NUL),
// ZV_ERR_MISSING (only white space) or ZV_ERR_INVALID (null path or out,
// out_size 0). The same results as read_line_file for a one-line file.
int read_text_file(const char* path, char* out, size_t out_size);

// The same for a descriptor open for reading, which it closes; fd -1 (a
// failed open, errno still set) gives errno / ZV_ERR_SYSCALL.
int read_text_fd(int fd, char* out, size_t out_size);

#endif
