// The primitive readers of call-frame data over an index's shared cursor:
// each reads at index->cursor through its mem_reader, with the index's
// pcrel_base and datarel_base, bounded only by the reader, and advances the
// cursor by what it consumed; on failure the cursor stays where the value
// began. They are the dwarf_cursor's readers (dwarf_cursor.h) for callers
// that keep their position in the index; the entry parsers, the
// interpreter and the evaluator use bounded cursors of their own.
#ifndef ZV_DUMPER_CFI_CFI_READER_H
#define ZV_DUMPER_CFI_CFI_READER_H

#include <stdint.h>

#include "dumper/cfi/dwarf_cursor.h"

struct cfi_index;

// Copies n little-endian bytes to dst. 0, or ZV_ERR_MISSING when the reader
// delivers fewer than n bytes.
int cfi_read(cfi_index* index, void* dst, uint32_t n);

// LEB128 values, 64-bit; bits beyond the 64th are dropped. 0 or
// ZV_ERR_MISSING.
int cfi_read_uleb128(cfi_index* index, uint64_t* value);
int cfi_read_sleb128(cfi_index* index, int64_t* value);

// A pointer in DW_EH_PE `encoding`, as dwarf_cursor_encoded reads it, with
// the index's bases (CFI_NO_BASE for none). Callers set pcrel_base before
// decoding. 0, ZV_ERR_RANGE, ZV_ERR_MISSING, ZV_ERR_BAD_DATA or
// ZV_ERR_NO_BASE.
int cfi_read_encoded(cfi_index* index, uint8_t encoding, uint64_t* value);

#endif
