// A reader that keeps whole pages of another reader: the snapshot a frame
// walk reads through while the crashed process's threads stay stopped, and
// the reader of an ELF image found only in the process's memory. The many
// small reads of a walk (a saved register, a return address, a few code
// bytes, an ELF header in memory) then cost no system call each.
//
// Results are those of the inner reader as long as its bytes do not change,
// which they cannot while the threads are stopped: the same readable
// prefix, page by page. Only reads the inner reader serves cheaply by the
// page are cached (mem_reader_pages_cheaply: not before process memory has
// kept a method, nor word-by-word ptrace); reads longer than two pages and
// reads of the last page of the address space pass straight through, as do
// all reads where the system page is not 4 KiB.
#ifndef ZV_DUMPER_MEMORY_CACHING_READER_H
#define ZV_DUMPER_MEMORY_CACHING_READER_H

#include <stdint.h>

#include "dumper/memory/mem_reader.h"

// Pages kept, replaced round robin.
#define CACHING_READER_PAGES 16
// Bytes of one kept page.
#define CACHING_READER_PAGE_SIZE 4096u

struct caching_reader_counts {
  uint64_t hits;    // pages served from the cache
  uint64_t fills;   // pages fetched from the inner reader
  uint64_t passes;  // reads passed through uncached
};

// A caching reader over `inner`. With own_inner, destroying the cache also
// destroys and frees inner; otherwise inner must outlive it. Null when out
// of memory (inner is then still the caller's). Release with
// mem_reader_release.
mem_reader* caching_reader_create(mem_reader* inner, bool own_inner);

// Forgets every kept page (the next read of each fetches it again).
void caching_reader_forget(mem_reader* reader);

// What the cache did so far; zeros for another reader.
caching_reader_counts caching_reader_get_counts(const mem_reader* reader);

// The reader a cache wraps, or null for another reader.
mem_reader* caching_reader_inner(const mem_reader* reader);

#endif
