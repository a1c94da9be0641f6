// The two ways of reading the crashed process's memory at absolute
// addresses: process_vm_readv, or word by word with ptrace (the threads are
// attached and stopped by then). process_memory.h keeps the first that
// delivers data and is what the rest of the dumper reads through.
#ifndef ZV_DUMPER_MEMORY_REMOTE_READ_H
#define ZV_DUMPER_MEMORY_REMOTE_READ_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

enum remote_read_method_kind {
  REMOTE_READ_METHOD_NONE = 0,     // nothing has delivered data yet
  REMOTE_READ_METHOD_VM_READV = 1,  // process_vm_readv (or its raw system call)
  REMOTE_READ_METHOD_PTRACE = 2,    // PTRACE_PEEKTEXT word by word
};

// The two methods themselves. Each returns the length of the readable
// prefix of the request (0 to len); neither logs.
uint32_t remote_read_vm(int32_t pid, target_addr address, void* dst, uint32_t len);
uint32_t remote_read_ptrace(int32_t pid, target_addr address, void* dst, uint32_t len);

// Test seam: how remote_read_vm issues its batches: through the C library's
// process_vm_readv when it has one (the default), always by the raw system
// call, or as if neither the library nor the kernel offered it.
enum remote_vm_mode {
  REMOTE_VM_MODE_AUTO = 0,
  REMOTE_VM_MODE_RAW_SYSCALL = 1,
  REMOTE_VM_MODE_UNAVAILABLE = 2,
};
void remote_read_set_vm_mode(remote_vm_mode mode);

#endif
