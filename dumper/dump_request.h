// The dump request: the fixed record written by the app's crash handler
// (dump_request_record.h), followed by ten or eleven strings whose lengths
// the record gives. main reads it once from standard input into its own
// instance and hands the parts on; it stays unchanged until exit.
#ifndef ZV_DUMPER_DUMP_REQUEST_H
#define ZV_DUMPER_DUMP_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "dumper/dump_request_record.h"
#include "dumper/memory/target_regs.h"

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

// Reads exactly size bytes from descriptor fd, repeating on EINTR.
// Returns 0, the errno of a failed read, or ZV_ERR_SYSCALL (pipe closed).
int read_fd_exact(int fd, void* buffer, size_t size);

// Allocates a zero-filled buffer of length + 1 bytes into *out and fills it
// from fd. Returns 0; ZV_ERR_INVALID for length 0 (*out untouched);
// ZV_ERR_NO_MEMORY when the length is above DUMP_REQUEST_MAX_STRING_LEN or
// cannot be allocated (*out null); or the read's code.
int read_fd_string(int fd, char** out, uint32_t length);

// Reads the record, then strings 1 to 10, then string 11 when its length is
// not 0, from fd into *request; stops at the first failure and returns its
// code. In the 64-bit builds a record whose magic, machine (not this
// binary's own) or size is wrong is ZV_ERR_BAD_DATA, and no string is read. The strings read before a failure stay allocated (a caller that
// lives on frees them). Bytes after the last string are not read.
int read_dump_request(int fd, dump_request* request);

// The crashed thread's registers from the request's machine context, by
// DWARF slot: i386 eax to eip (0 to 8) from the ucontext's
// uc_mcontext.gregs; in the 64-bit builds by the machine the record names:
// x86_64 rax to rip (0 to 16) from its gregs, arm64 x0 to x30, sp, pc (0 to
// 32) and pstate (33) from fault_address, regs[31], sp, pc, pstate. Every
// other slot is 0, and all of them for a machine the build does not know.
void dump_request_crash_regs(const dump_request* request, target_regs* out);

#endif
