// The dump request: the fixed record written by the app's crash handler
// (dump_request_record.h), followed by ten or eleven strings whose lengths
// the record gives. Read once from standard input, then kept unchanged
// until exit.
#ifndef ZV_DUMPER_DUMP_REQUEST_H
#define ZV_DUMPER_DUMP_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "dumper/dump_request_record.h"

// No real request carries a string anywhere near this long (paths, device
// strings and a thread whitelist are well below a kilobyte); a longer length
// field is corrupt, and refusing it keeps a bad request from making the
// dumper allocate and wait for gigabytes on its pipe.
#define DUMP_REQUEST_MAX_STRING_LEN (1u << 20)

struct dump_request {
  dump_request_record record;
  // Each string in its own zero-filled buffer of length + 1 bytes.
  char* strings[DUMP_REQUEST_STRING_COUNT];
};

// The process-wide request.
extern dump_request g_request;

// Reads exactly size bytes from descriptor 0, repeating on EINTR.
// Returns 0, the errno of a failed read, or ZV_ERR_SYSCALL (pipe closed).
int read_stdin_exact(void* buffer, size_t size);

// Allocates a zero-filled buffer of length + 1 bytes into *out and fills it
// from standard input. Returns 0; ZV_ERR_INVALID for length 0 (*out
// untouched); ZV_ERR_NO_MEMORY when the length is above
// DUMP_REQUEST_MAX_STRING_LEN or cannot be allocated (*out null); or the
// read's code.
int read_stdin_string(char** out, uint32_t length);

// Reads the record, then strings 1 to 10, then string 11 when its length is
// not 0, into g_request; stops at the first failure and returns its code.
int read_dump_request();

// The same three readers over any descriptor (tests and fuzzing feed a pipe
// or a memory file). read_dump_request_from fills *request, whose strings
// read so far stay allocated after a failure (the caller frees them).
int read_fd_exact(int fd, void* buffer, size_t size);
int read_fd_string(int fd, char** out, uint32_t length);
int read_dump_request_from(int fd, dump_request* request);

#endif
