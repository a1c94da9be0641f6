// The dumper's error codes. Functions return 0 on success, the errno of a
// failed system call when it set one, or one of these codes; errno values
// are far below 1001, so both share one int.
#ifndef ZV_COMMON_ERROR_H
#define ZV_COMMON_ERROR_H

enum zv_error : int {
  ZV_OK = 0,
  ZV_ERR_SYSCALL = 1001,      // a system call failed, or input ended, without errno
  ZV_ERR_INVALID = 1002,      // zero length, negative descriptor, null pointer, not a decimal
  ZV_ERR_NO_MEMORY = 1003,    // allocation failed
  ZV_ERR_NO_ROOM = 1004,      // no terminator within limit, full stack, buffer nearly full
  ZV_ERR_RANGE = 1005,        // out of range: window past end, overflow, limit reached
  ZV_ERR_NOT_FOUND = 1006,    // no symbol or FDE covers the pc, or the CFA program failed
  ZV_ERR_MISSING = 1007,      // short read, nothing could step, stack too shallow, blank line
  ZV_ERR_NOT_ELF = 1008,      // no ELF image where one was expected
  ZV_ERR_BAD_DATA = 1011,     // bad or unsupported data
  ZV_ERR_UNSUPPORTED = 1012,  // unsupported DWARF operation, or a rule row without a CFA
  ZV_ERR_NO_BASE = 1013,      // pointer encoding relative to an unavailable base
  ZV_ERR_NOT_UNWINDABLE = 1014,  // the thread's state is not 0
};

// errno of the last failed call, or ZV_ERR_SYSCALL when the call left errno 0.
int zv_errno_or_syscall();

// Constant name of a code ("ZV_ERR_MISSING"), or "errno" for values below 1001.
const char* zv_error_name(int code);

#endif
