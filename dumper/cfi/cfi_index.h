// Lookup of DWARF call-frame information in one table of an ELF image:
// .debug_frame (kind 0), .eh_frame (kind 1) or the .eh_frame_hdr search
// table over .eh_frame (kind 2). Everything is read on demand through the
// image's mem_reader by reader offset; nothing of a section is copied.
//
// Addresses compare with a rel_pc: values read from the tables are brought
// into the image's link-time address space with the index's biases.
//
// Nothing here logs. Entry parsing reports no codes: a bad entry is skipped
// (linear search) or ends the search (binary search), and the caller only
// learns that no FDE was found.
#ifndef ZV_DUMPER_CFI_CFI_INDEX_H
#define ZV_DUMPER_CFI_CFI_INDEX_H

#include <stdint.h>

#include "dumper/memory/mem_reader.h"
#include "dumper/memory/target_address.h"
#include "dumper/cfi/dwarf_cursor.h"

struct cfa_row;

enum cfi_kind {
  CFI_KIND_DEBUG_FRAME = 0,   // CIE id all-ones, CIE pointers from the section start
  CFI_KIND_EH_FRAME = 1,      // CIE id 0, CIE pointers relative to themselves
  CFI_KIND_EH_FRAME_HDR = 2,  // binary-search table whose rows point into .eh_frame
};

// No base for DW_EH_PE_pcrel / DW_EH_PE_datarel values.
#define CFI_NO_BASE DWARF_NO_BASE

// The highest return-address column a CIE may name. The i386 build keeps
// the rules of registers 0..15, so 15; the 64-bit builds take x86_64's rip
// (16) and arm64's x30 (30), the columns their compilers write.
#if TARGET_ADDR_BITS == 64
#define CFI_MAX_RA_REGISTER 30u
#else
#define CFI_MAX_RA_REGISTER 15u
#endif

// One parsed CIE, kept in its index's cache (a red-black tree by offset)
// until the dumper exits.
struct cie_record {
  target_addr offset;    // reader offset of the length field; the cache key
  // 'R' augmentation, else addresses of the class's size (in the i386
  // build DW_EH_PE_sdata4, sdata8 for 64-bit DWARF; else sdata8)
  uint8_t fde_encoding;
  uint8_t segment_size;  // versions 4 and 5; else 0
  char augmentation[8];  // with its terminator
  uint64_t instructions_start;  // reader offset of the initial instructions
  uint64_t cie_end;             // reader offset just past the CIE
  uint64_t code_align;
  int64_t data_align;
  uint64_t ra_register;  // at most CFI_MAX_RA_REGISTER
  // The row the initial instructions leave, kept by the interpreter after
  // their first run when it cannot depend on the FDE (dwarf_cfa.h); owned.
  cfa_row* initial_row;
  cie_record* left;
  cie_record* right;
  cie_record* parent;
  int32_t is_red;
};

// The FDE that covers a pc. Belongs to the caller: release it with
// fde_record_release.
struct fde_record {
  uint64_t instructions_start;  // reader offset of the FDE's instructions
  uint64_t fde_end;             // reader offset just past the FDE
  target_addr pc_begin;         // first address covered
  target_addr pc_end;           // first address past the range
  cie_record* cie;              // owned by the index's cache
};

struct cfi_index {
  uint32_t kind;
  uint32_t id;  // different for every index this run creates, never 0
  target_addr bias;           // kinds 1, 2: .eh_frame address - offset; kind 0: load bias
  target_addr table_bias;     // kind 2: search table address - offset; else 0
  cie_record* cie_cache;      // root of the CIE tree
  mem_reader* reader;         // the image's reader (not owned)
  target_addr datarel_base;   // DW_EH_PE_datarel base: the section's offset
  target_addr section_offset;
  target_addr entries_start;  // kinds 0, 1: section offset; kind 2: first table row
  target_addr section_end;    // section offset + size
  uint32_t fde_count;      // kind 2: rows of the table
  uint8_t table_encoding;  // kind 2: DW_EH_PE encoding of the table's fields
  uint32_t table_entry_size;  // kind 2: bytes of one field; a row is two
  // Kind 2: the rows, copied by the first search when they are few
  // (EH_FRAME_HDR_ROWS_KEPT_MAX) and in a plain encoding; owned.
  uint8_t* kept_rows;
  uint8_t rows_tried;  // the first search decided whether to keep them
};

// An index over the table at [offset, offset + size) of the reader. Null
// when out of memory or, for kind 2, when the search table header is
// unusable (version not 1, a table encoding that is not fixed-size, a
// failed read, an FDE count of 0); the caller then indexes .eh_frame
// linearly instead.
cfi_index* cfi_index_create(mem_reader* reader, target_addr bias,
                            target_addr table_bias, target_addr offset, target_addr size,
                            uint32_t kind);

// The FDE whose range [pc_begin, pc_end) holds pc. Kinds 0 and 1 walk the
// section from its start; kind 2 binary-searches the table and parses only
// the FDE of the row found. 0 with *fde set; ZV_ERR_NOT_FOUND (no FDE
// covers pc); ZV_ERR_NO_MEMORY when a record could not be allocated, which
// ends the search (*fde null in both cases).
int cfi_search_fde(cfi_index* index, target_addr pc, fde_record** fde);

// Parses the entry at reader offset *offset: 0 with *fde its record if it
// is an FDE that covers pc, else with *fde null; ZV_ERR_NO_MEMORY (*fde
// null) when its CIE or its record could not be allocated. Always moves
// *offset past the entry; to section_end when the entry's length cannot be
// read or the entry would end beyond the address space, which ends a
// linear search. Every field is read within the entry's own length.
int cfi_parse_fde_entry(cfi_index* index, target_addr* offset, target_addr pc, fde_record** fde);

// The CIE at reader offset `offset`, from the cache or parsed (and cached)
// now, its fields read within its own length and the augmentation's within
// the augmentation data. 0 with *cie set; ZV_ERR_NOT_FOUND when it cannot
// be read or is unusable; ZV_ERR_NO_MEMORY. Nothing is cached on failure.
int cfi_get_cie(cfi_index* index, target_addr offset, cie_record** cie);

void fde_record_release(fde_record* fde);

// Frees the index and its cached CIEs (records handed out by cfi_search_fde
// must be released first). The dumper keeps its indexes to the end; this is
// for owners that give an image up, and for tests.
void cfi_index_release(cfi_index* index);

#endif
