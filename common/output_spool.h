// Report text written before its turn. While the dumper waits for work
// that must come first (the build-id digests), it writes later blocks into
// a spool instead of the file (output_buffer_divert), and copies them out
// when their turn comes: the same bytes, produced by the same writers,
// only earlier. A spool holds at most its limit; an append past it fails
// and leaves the spool as it was, so the caller can drop the cut block and
// write it at its turn instead.
#ifndef ZV_COMMON_OUTPUT_SPOOL_H
#define ZV_COMMON_OUTPUT_SPOOL_H

#include <stddef.h>

struct output_spool {
  char* data;
  size_t used;
  size_t capacity;
  size_t limit;  // bytes the spool may hold
};

// An empty spool of at most limit bytes; nothing is allocated yet.
void output_spool_init(output_spool* spool, size_t limit);

// Adds length bytes. Returns 0; ZV_ERR_RANGE past the limit and
// ZV_ERR_NO_MEMORY when the heap refuses (nothing added either way).
int output_spool_append(output_spool* spool, const void* data, size_t length);

// Drops what follows the first used bytes (used <= spool->used).
void output_spool_truncate(output_spool* spool, size_t used);

// Frees the bytes; the spool is empty, with its limit.
void output_spool_release(output_spool* spool);

#endif
