/*
 * Maps failures to the dumper's int codes and codes to constant names. zv_errno_or_syscall reads
 * the thread's current errno, so call it before anything else can change that value.
 */
#include "common/error.h"

#include <errno.h>

int zv_errno_or_syscall() { return errno != 0 ? errno : ZV_ERR_SYSCALL; }

const char* zv_error_name(int code) {
  switch (code) {
    case ZV_OK: return "ZV_OK";
    case ZV_ERR_SYSCALL: return "ZV_ERR_SYSCALL";
    case ZV_ERR_INVALID: return "ZV_ERR_INVALID";
    case ZV_ERR_NO_MEMORY: return "ZV_ERR_NO_MEMORY";
    case ZV_ERR_NO_ROOM: return "ZV_ERR_NO_ROOM";
    case ZV_ERR_RANGE: return "ZV_ERR_RANGE";
    case ZV_ERR_NOT_FOUND: return "ZV_ERR_NOT_FOUND";
    case ZV_ERR_MISSING: return "ZV_ERR_MISSING";
    case ZV_ERR_NOT_ELF: return "ZV_ERR_NOT_ELF";
    case ZV_ERR_BAD_DATA: return "ZV_ERR_BAD_DATA";
    case ZV_ERR_UNSUPPORTED: return "ZV_ERR_UNSUPPORTED";
    case ZV_ERR_NO_BASE: return "ZV_ERR_NO_BASE";
    case ZV_ERR_NOT_UNWINDABLE: return "ZV_ERR_NOT_UNWINDABLE";
    // For example, 2 gives "errno", while -1 and the unassigned 1009 give "unknown".
    default: return code > 0 && code < 1001 ? "errno" : "unknown";
  }
}
