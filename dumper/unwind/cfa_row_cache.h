// The rows that stepping has computed, kept by index and pc. The threads
// of a process share most of their callers (the thread entry, the event
// loop, the locks they wait in) and a recursion repeats its own frame, so
// the same pc is stepped again and again; its row (the FDE search and the
// CFA program up to pc) is the same every time. A direct-mapped table of
// CFA_ROW_CACHE_SLOTS rows, allocated on first use; a slot holds the last
// row put there. For the thread that walks the stacks.
#ifndef ZV_DUMPER_UNWIND_CFA_ROW_CACHE_H
#define ZV_DUMPER_UNWIND_CFA_ROW_CACHE_H

#include <stdint.h>

#include "dumper/cfi/rule_row.h"
#include "dumper/memory/target_address.h"

// Rows kept at once: a process's distinct return addresses are some
// thousands; the table costs this many rows of memory at most.
#define CFA_ROW_CACHE_SLOTS 1024u

// The row kept for pc in the index with this id, with its CIE's
// return-address register in *ra_register; null when none is kept. The
// row stays valid until the next cfa_row_cache_keep.
const cfa_row* cfa_row_cache_find(uint32_t index_id, target_addr pc, uint32_t* ra_register);

// Keeps a copy of row for the pair, in place of what its slot held. A row
// with a table of high registers is not kept (nothing then); so is nothing
// when the table cannot be allocated.
void cfa_row_cache_keep(uint32_t index_id, target_addr pc, const cfa_row* row,
                        uint32_t ra_register);

// Forgets every row and frees the table.
void cfa_row_cache_clear();

#endif
