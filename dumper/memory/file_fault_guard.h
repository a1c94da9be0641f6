// Copies out of a file mapping that survive the file shrinking under us.
//
// A page of a mapping that lies past the current end of its file raises
// SIGBUS when touched. The libraries a dump reads can be replaced while it
// runs (an app update), so the file reader copies through this guard: a
// fault inside the copy ends that read with nothing copied instead of
// killing the dumper. Faults anywhere else go on to the handler that was in
// place before (the self-crash report, or the default action).
#ifndef ZV_DUMPER_MEMORY_FILE_FAULT_GUARD_H
#define ZV_DUMPER_MEMORY_FILE_FAULT_GUARD_H

#include <stdint.h>

// Installs the SIGBUS handler once; later calls do nothing. Returns 0 or
// the errno of sigaction (copies then run unguarded).
int file_fault_guard_install();

// Copies n bytes; returns n, or 0 when the source faulted. Single-threaded:
// one guarded copy at a time.
uint32_t file_fault_guard_copy(void* dst, const void* src, uint32_t n);

#endif
