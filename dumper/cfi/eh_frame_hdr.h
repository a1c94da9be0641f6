// The .eh_frame_hdr search table: a header, then rows of (initial location,
// FDE offset) sorted by location, searched by bisection.
#ifndef ZV_DUMPER_CFI_EH_FRAME_HDR_H
#define ZV_DUMPER_CFI_EH_FRAME_HDR_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

struct cfi_index;
struct fde_record;

// Reads the header at the index's cursor and fills fde_count,
// table_encoding, table_entry_size and entries_start. 0 when the table is
// usable; ZV_ERR_BAD_DATA for a version other than 1, a table encoding that
// is not fixed-size, or an FDE count of 0; a reader's code for a failed read.
int eh_frame_hdr_parse(cfi_index* index);

// Bytes of search-table rows a search keeps in memory (8,192 rows of two
// 4-byte fields): a library of some thousands of functions. Binary
// searching a copy costs a few dozen instructions a probe where a read
// through the image's reader costs some hundreds; a larger table is
// searched through the reader.
#define EH_FRAME_HDR_ROWS_KEPT_MAX (64u << 10)

// The FDE of the row whose range should hold pc, if it does: 0 with *fde
// set; ZV_ERR_NOT_FOUND (no row, an unreadable row, or the row's FDE does
// not cover pc); ZV_ERR_NO_MEMORY.
int eh_frame_hdr_search(cfi_index* index, target_addr pc, fde_record** fde);

#endif
