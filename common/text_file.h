// The text of a small file such as /proc/PID/comm or /proc/PID/cmdline,
// whole, not only its first line: a thread name or a program name may
// itself hold a newline, and the report shows it escaped (text_escape.h)
// instead of losing what follows it.
#ifndef ZV_COMMON_TEXT_FILE_H
#define ZV_COMMON_TEXT_FILE_H

#include <stddef.h>

// The most that is read of such a file.
#define TEXT_FILE_MAX 255

// Reads at most TEXT_FILE_MAX bytes from fd, a descriptor open for reading
// that it closes, cuts them at the first NUL (so /proc/PID/cmdline gives
// the program name), trims white space at both ends (the kernel's closing
// newline of comm included) and copies at most out_size - 1 bytes to out.
// Newlines inside the text stay. Returns 0; errno / ZV_ERR_SYSCALL for
// fd -1 (a failed open, errno still set), a failed read, an empty file or
// a leading NUL; ZV_ERR_MISSING (only white space); ZV_ERR_INVALID (null
// out or out_size 0; fd is closed all the same).
int read_text_fd(int fd, char* out, size_t out_size);

#endif
