// Parsing of the two kinds of call-frame entries: FDEs on every search, CIEs
// once per index (then from the cache). Layouts: DWARF 4 section 6.4.1 for
// .debug_frame, the LSB's exception-frame format for .eh_frame.
//
// Each entry is read through a cursor bounded by the entry's own length, so
// a field that a damaged entry lacks fails instead of being taken from the
// next entry.
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/cfi/cie_cache.h"

namespace {

// The FDE address encoding of a CIE without 'R': .debug_frame addresses
// are of the target's address size. The i386 build reads them as 4 bytes,
// and as 8 in an entry of the 64-bit DWARF format, as it always has.
uint8_t default_fde_encoding(bool is64) {
  return TARGET_ADDR_SIZE == 8 || is64 ? DW_EH_PE_sdata8 : DW_EH_PE_sdata4;
}

template <typename T>
bool read_value(dwarf_cursor* c, T* out) {
  return dwarf_cursor_read(c, out, sizeof(T)) == 0;
}

// Reads an entry's length field(s) at the cursor and bounds the cursor by
// the entry's end. False when the length cannot be read or the end lies
// beyond the address space (in the i386 build that also refuses a 64-bit
// length above 32 bits).
bool enter_entry(dwarf_cursor* c, bool* is64) {
  uint32_t length32;
  if (!read_value(c, &length32)) return false;
  *is64 = length32 == 0xFFFFFFFFu;
  uint64_t length = length32;
  if (*is64 && !read_value(c, &length)) return false;
  if (length > TARGET_ADDR_MAX - c->offset) return false;
  dwarf_cursor_seek(c, c->offset, c->offset + static_cast<target_addr>(length));
  return true;
}

// Fills `cie` from the entry at the cursor; false when it is unreadable
// within its length or of a kind we cannot use.
bool parse_cie(const cfi_index* index, dwarf_cursor* c, cie_record* cie) {
  bool is64;
  if (!enter_entry(c, &is64)) return false;
  cie->fde_encoding = default_fde_encoding(is64);
  cie->cie_end = c->end;

  // .eh_frame marks a CIE with id 0, .debug_frame with all ones.
  uint64_t id = 0;
  if (is64) {
    if (!read_value(c, &id)) return false;
  } else {
    uint32_t id32;
    if (!read_value(c, &id32)) return false;
    id = id32;
  }
  uint64_t expected_id = 0;
  if (index->kind == CFI_KIND_DEBUG_FRAME) expected_id = is64 ? ~0ull : 0xFFFFFFFFull;
  if (id != expected_id) return false;

  uint8_t version;
  if (!read_value(c, &version)) return false;
  if (version != 1 && version != 3 && version != 4 && version != 5) return false;

  size_t n = 0;
  for (;;) {
    if (n == sizeof(cie->augmentation)) return false;  // no terminator in 8 bytes
    char ch;
    if (!read_value(c, &ch)) return false;
    cie->augmentation[n++] = ch;
    if (ch == '\0') break;
  }

  if (version >= 4) {
    uint8_t address_size;
    if (!read_value(c, &address_size) || !read_value(c, &cie->segment_size)) return false;
  }
  if (dwarf_cursor_uleb128(c, &cie->code_align) != 0) return false;
  if (dwarf_cursor_sleb128(c, &cie->data_align) != 0) return false;
  if (version == 1) {
    uint8_t ra;
    if (!read_value(c, &ra)) return false;
    cie->ra_register = ra;
  } else if (dwarf_cursor_uleb128(c, &cie->ra_register) != 0) {
    return false;
  }
  if (cie->ra_register > CFI_MAX_RA_REGISTER) return false;

  if (cie->augmentation[0] != 'z') {
    cie->instructions_start = c->offset;
    return true;
  }
  // The augmentation data length lets unknown letters be ignored: the
  // instructions start after the data whatever it holds. Data that runs
  // past the CIE's end leaves no instructions to trust.
  uint64_t data_length;
  if (dwarf_cursor_uleb128(c, &data_length) != 0) return false;
  if (data_length > c->end - c->offset) return false;
  const target_addr data_end = c->offset + static_cast<target_addr>(data_length);
  cie->instructions_start = data_end;
  dwarf_cursor_seek(c, c->offset, data_end);
  for (const char* a = cie->augmentation + 1; *a != '\0'; ++a) {
    if (*a == 'R') {
      if (!read_value(c, &cie->fde_encoding)) return false;
    } else if (*a == 'P') {
      uint8_t encoding;
      uint64_t personality;
      if (!read_value(c, &encoding)) return false;
      c->pcrel_base = index->section_offset;
      if (dwarf_cursor_encoded(c, encoding, &personality) != 0) return false;
    } else if (*a == 'L') {
      uint8_t lsda_encoding;
      if (!read_value(c, &lsda_encoding)) return false;
    }
  }
  return true;
}

}  // namespace

int cfi_get_cie(cfi_index* index, target_addr offset, cie_record** out) {
  *out = cie_cache_find(index->cie_cache, offset);
  if (*out != nullptr) return 0;
  cie_record* cie = static_cast<cie_record*>(calloc(1, sizeof(cie_record)));
  if (cie == nullptr) return ZV_ERR_NO_MEMORY;
  cie->offset = offset;
  // A CIE may lie anywhere an FDE points: only its length bounds it.
  dwarf_cursor c;
  dwarf_cursor_init(&c, index->reader, offset, DWARF_NO_END);
  c.datarel_base = index->datarel_base;
  if (!parse_cie(index, &c, cie)) {
    // Not cached: a later FDE of the same CIE parses it again.
    free(cie);
    return ZV_ERR_NOT_FOUND;
  }
  cie_cache_insert(&index->cie_cache, cie);
  *out = cie;
  return 0;
}

int cfi_parse_fde_entry(cfi_index* index, target_addr* offset, target_addr pc, fde_record** out) {
  *out = nullptr;
  // Kind 2 reaches FDEs outside the index's own section: the entry's
  // length is its only bound.
  dwarf_cursor c;
  dwarf_cursor_init(&c, index->reader, *offset, DWARF_NO_END);
  c.datarel_base = index->datarel_base;
  bool is64;
  // An entry that would end beyond the address space has a corrupt length; the
  // walk cannot find the next entry, so it ends (a wrapped end would make a
  // linear search go round for ever).
  if (!enter_entry(&c, &is64)) {
    *offset = index->section_end;
    return 0;
  }
  *offset = c.end;  // from here on every exit skips the entry

  const target_addr pointer_position = c.offset;
  uint64_t cie_pointer;
  if (is64) {
    if (!read_value(&c, &cie_pointer)) return 0;
    if (index->kind == CFI_KIND_DEBUG_FRAME && cie_pointer == ~0ull) return 0;  // a CIE
    if (cie_pointer > TARGET_ADDR_MAX) return 0;
  } else {
    uint32_t p32;
    if (!read_value(&c, &p32)) return 0;
    cie_pointer = p32;
  }

  target_addr cie_offset;
  if (index->kind == CFI_KIND_DEBUG_FRAME) {
    if (cie_pointer == 0xFFFFFFFFull) return 0;  // a CIE
    cie_offset = index->section_offset + static_cast<target_addr>(cie_pointer);
  } else {
    if (cie_pointer == 0) return 0;  // a CIE
    cie_offset = pointer_position - static_cast<target_addr>(cie_pointer);
  }
  cie_record* cie;
  int rc = cfi_get_cie(index, cie_offset, &cie);
  if (rc == ZV_ERR_NO_MEMORY) return rc;
  if (rc != 0) return 0;
  if (dwarf_cursor_skip(&c, cie->segment_size) != 0) return 0;

  // An .eh_frame pc-relative location is relative to the field's own
  // address; .debug_frame addresses are absolute.
  c.pcrel_base = index->kind == CFI_KIND_DEBUG_FRAME ? index->bias : index->bias + c.offset;
  uint64_t location;
  if (dwarf_cursor_encoded(&c, cie->fde_encoding, &location) != 0) return 0;
  // The range is a length, not an address: only the value format applies
  // (a data-relative base added to it would stretch the range).
  c.pcrel_base = 0;
  uint64_t range;
  if (dwarf_cursor_encoded(&c, cie->fde_encoding & 0x0F, &range) != 0) return 0;
  target_addr pc_begin = static_cast<target_addr>(location);
  target_addr pc_end = pc_begin + static_cast<target_addr>(range);
  if (pc < pc_begin || pc >= pc_end) return 0;

  if (cie->augmentation[0] == 'z') {
    uint64_t data_length;
    if (dwarf_cursor_uleb128(&c, &data_length) != 0 || dwarf_cursor_skip(&c, data_length) != 0) {
      return 0;
    }
  }

  fde_record* fde = static_cast<fde_record*>(calloc(1, sizeof(fde_record)));
  if (fde == nullptr) return ZV_ERR_NO_MEMORY;
  fde->instructions_start = c.offset;
  fde->fde_end = c.end;
  fde->pc_begin = pc_begin;
  fde->pc_end = pc_end;
  fde->cie = cie;
  *out = fde;
  return 0;
}

void fde_record_release(fde_record* fde) { free(fde); }
