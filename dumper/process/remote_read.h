// Reads of the crashed process's memory at absolute addresses, by
// process_vm_readv or, where that is unavailable, word by word with ptrace
// (the threads are attached and stopped by then). The first method that
// delivers data is kept for the rest of the run.
#ifndef ZV_DUMPER_PROCESS_REMOTE_READ_H
#define ZV_DUMPER_PROCESS_REMOTE_READ_H

#include <stdint.h>

enum remote_read_method_kind {
  REMOTE_READ_METHOD_NONE = 0,     // nothing has delivered data yet
  REMOTE_READ_METHOD_VM_READV = 1,  // process_vm_readv (or raw system call 347)
  REMOTE_READ_METHOD_PTRACE = 2,    // PTRACE_PEEKTEXT word by word
};

// Number of bytes read from pid at address: a prefix of the request, 0 to
// len (0 when nothing could be read). Never fails otherwise; logs nothing.
uint32_t remote_read(int32_t pid, uint32_t address, void* dst, uint32_t len);

// 0 when all len bytes were read, else ZV_ERR_MISSING.
int remote_read_exact(int32_t pid, uint32_t address, void* dst, uint32_t len);

// The two methods themselves, without the method slot. Each returns the
// length of the readable prefix.
uint32_t remote_read_vm(int32_t pid, uint32_t address, void* dst, uint32_t len);
uint32_t remote_read_ptrace(int32_t pid, uint32_t address, void* dst, uint32_t len);

// The method kept so far.
remote_read_method_kind remote_read_method();

// Test seams. Sets the kept method (NONE empties the slot again).
void remote_read_set_method(remote_read_method_kind method);

// How remote_read_vm issues its batches: through the C library's
// process_vm_readv when it has one (the default), always by the raw system
// call, or as if neither the library nor the kernel offered it.
enum remote_vm_mode {
  REMOTE_VM_MODE_AUTO = 0,
  REMOTE_VM_MODE_RAW_SYSCALL = 1,
  REMOTE_VM_MODE_UNAVAILABLE = 2,
};
void remote_read_set_vm_mode(remote_vm_mode mode);

#endif
