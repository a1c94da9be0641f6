// The crashed process's memory as a mem_reader: reader offset = address in
// the process, over the whole of its address space. Made once for the pid
// and handed down to everything that reads the process (the walker, the
// call-frame interpreter and evaluator, the record writers), so nothing
// deep reaches the process by pid.
//
// Reads go through process_vm_readv or, where that is unavailable, word by
// word with ptrace (the threads are attached and stopped by then); the
// first method that delivers data is kept in the reader's state for the
// rest of its life. A read returns the readable prefix; nothing is logged.
#ifndef ZV_DUMPER_MEMORY_PROCESS_MEMORY_H
#define ZV_DUMPER_MEMORY_PROCESS_MEMORY_H

#include <stdint.h>

#include "dumper/memory/mem_reader.h"
#include "dumper/memory/remote_read.h"

struct process_memory_state {
  int32_t pid;
  int32_t method;       // a remote_read_method_kind; set once by the first read that delivers
  uint64_t reads;       // reads that reached the process (one or more system calls each)
  uint64_t bytes;       // bytes those reads delivered
};

extern const mem_reader_ops process_memory_ops;

// A reader over all of pid's memory with no method kept yet. Null when out
// of memory. Release with mem_reader_release.
mem_reader* process_memory_create(int32_t pid);

// The state of a reader made by process_memory_create, else null.
process_memory_state* process_memory_get_state(const mem_reader* reader);

// The method kept so far (REMOTE_READ_METHOD_NONE for another reader).
remote_read_method_kind process_memory_method(const mem_reader* reader);

// Test seam: sets the kept method (NONE empties the slot again).
void process_memory_set_method(mem_reader* reader, remote_read_method_kind method);

// Whether whole pages can be fetched from `reader` at about the cost of a
// word: true for readers of our own memory and for process memory (or a
// remote window over it) once process_vm_readv is the kept method; false
// before any method is kept and for word-by-word ptrace, where a page
// costs a thousand system calls. The caching reader asks this.
bool mem_reader_pages_cheaply(const mem_reader* reader);

#endif
