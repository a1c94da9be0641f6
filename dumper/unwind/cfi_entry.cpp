// Parsing of the two kinds of call-frame entries: FDEs on every search, CIEs
// once per index (then from the cache). Layouts: DWARF 4 section 6.4.1 for
// .debug_frame, the LSB's exception-frame format for .eh_frame.
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/unwind/cfi_index.h"
#include "dumper/unwind/cie_cache.h"

namespace {

bool advance(cfi_index* index, uint64_t n) {
  uint64_t target = static_cast<uint64_t>(index->cursor) + n;
  if (target > 0xFFFFFFFFull) return false;
  index->cursor = static_cast<uint32_t>(target);
  return true;
}

template <typename T>
bool read_value(cfi_index* index, T* out) {
  return cfi_read(index, out, sizeof(T)) == 0;
}

// Fills `cie` from the entry at the cursor; false when it is unreadable or
// of a kind we cannot use.
bool parse_cie(cfi_index* index, cie_record* cie) {
  uint32_t length32;
  if (!read_value(index, &length32)) return false;
  bool is64 = length32 == 0xFFFFFFFFu;
  uint64_t length = length32;
  cie->fde_encoding = DW_EH_PE_sdata4;
  if (is64) {
    if (!read_value(index, &length) || (length >> 32) != 0) return false;
    cie->fde_encoding = DW_EH_PE_sdata8;
  }
  cie->cie_end = index->cursor + length;

  // .eh_frame marks a CIE with id 0, .debug_frame with all ones.
  uint64_t id = 0;
  if (is64) {
    if (!read_value(index, &id)) return false;
  } else {
    uint32_t id32;
    if (!read_value(index, &id32)) return false;
    id = id32;
  }
  uint64_t expected_id = 0;
  if (index->kind == CFI_KIND_DEBUG_FRAME) expected_id = is64 ? ~0ull : 0xFFFFFFFFull;
  if (id != expected_id) return false;

  uint8_t version;
  if (!read_value(index, &version)) return false;
  if (version != 1 && version != 3 && version != 4 && version != 5) return false;

  size_t n = 0;
  for (;;) {
    if (n == sizeof(cie->augmentation)) return false;  // no terminator in 8 bytes
    char c;
    if (!read_value(index, &c)) return false;
    cie->augmentation[n++] = c;
    if (c == '\0') break;
  }

  if (version >= 4) {
    uint8_t address_size;
    if (!read_value(index, &address_size) || !read_value(index, &cie->segment_size)) return false;
  }
  if (cfi_read_uleb128(index, &cie->code_align) != 0) return false;
  if (cfi_read_sleb128(index, &cie->data_align) != 0) return false;
  if (version == 1) {
    uint8_t ra;
    if (!read_value(index, &ra)) return false;
    cie->ra_register = ra;
  } else if (cfi_read_uleb128(index, &cie->ra_register) != 0) {
    return false;
  }
  if (cie->ra_register > 15) return false;

  if (cie->augmentation[0] != 'z') {
    cie->instructions_start = index->cursor;
    return true;
  }
  // The augmentation data length lets unknown letters be ignored: the
  // instructions start after the data whatever it holds.
  uint64_t data_length;
  if (cfi_read_uleb128(index, &data_length) != 0) return false;
  cie->instructions_start = index->cursor + data_length;
  for (const char* a = cie->augmentation + 1; *a != '\0'; ++a) {
    if (*a == 'R') {
      if (!read_value(index, &cie->fde_encoding)) return false;
    } else if (*a == 'P') {
      uint8_t encoding;
      uint64_t personality;
      if (!read_value(index, &encoding)) return false;
      index->pcrel_base = index->section_offset;
      if (cfi_read_encoded(index, encoding, &personality) != 0) return false;
    } else if (*a == 'L') {
      uint8_t lsda_encoding;
      if (!read_value(index, &lsda_encoding)) return false;
    }
  }
  return true;
}

}  // namespace

cie_record* cfi_get_cie(cfi_index* index, uint32_t offset) {
  cie_record* cie = cie_cache_find(index->cie_cache, offset);
  if (cie != nullptr) return cie;
  cie = static_cast<cie_record*>(calloc(1, sizeof(cie_record)));
  if (cie == nullptr) return nullptr;
  cie->offset = offset;
  uint32_t saved = index->cursor;
  index->cursor = offset;
  bool ok = parse_cie(index, cie);
  index->cursor = saved;
  if (!ok) {
    // Not cached: a later FDE of the same CIE parses it again.
    free(cie);
    return nullptr;
  }
  cie_cache_insert(&index->cie_cache, cie);
  return cie;
}

fde_record* cfi_parse_fde(cfi_index* index, uint32_t* offset, uint32_t pc) {
  index->cursor = *offset;
  uint32_t length32;
  if (!read_value(index, &length32)) {
    *offset = index->section_end;
    return nullptr;
  }
  bool is64 = length32 == 0xFFFFFFFFu;
  uint64_t length = length32;
  if (is64 && (!read_value(index, &length) || (length >> 32) != 0)) {
    *offset = index->section_end;
    return nullptr;
  }
  // An entry that would end beyond 32-bit offsets has a corrupt length; the
  // walk cannot find the next entry, so it ends (a wrapped end would make a
  // linear search go round for ever).
  uint64_t end64 = index->cursor + length;
  if (end64 > 0xFFFFFFFFull) {
    *offset = index->section_end;
    return nullptr;
  }
  const uint32_t end = static_cast<uint32_t>(end64);
  *offset = end;  // from here on every exit skips the entry

  uint32_t pointer_position = index->cursor;
  uint64_t cie_pointer;
  if (is64) {
    if (!read_value(index, &cie_pointer) || (cie_pointer >> 32) != 0) return nullptr;
  } else {
    uint32_t p32;
    if (!read_value(index, &p32)) return nullptr;
    cie_pointer = p32;
  }

  uint32_t cie_offset;
  if (index->kind == CFI_KIND_DEBUG_FRAME) {
    if (cie_pointer == 0xFFFFFFFFull) return nullptr;  // a CIE
    cie_offset = index->section_offset + static_cast<uint32_t>(cie_pointer);
  } else {
    if (cie_pointer == 0) return nullptr;  // a CIE
    cie_offset = pointer_position - static_cast<uint32_t>(cie_pointer);
  }
  cie_record* cie = cfi_get_cie(index, cie_offset);
  if (cie == nullptr) return nullptr;
  if (!advance(index, cie->segment_size)) return nullptr;

  // An .eh_frame pc-relative location is relative to the field's own
  // address; .debug_frame addresses are absolute.
  index->pcrel_base = index->kind == CFI_KIND_DEBUG_FRAME ? index->bias : index->bias + index->cursor;
  uint64_t location;
  if (cfi_read_encoded(index, cie->fde_encoding, &location) != 0) return nullptr;
  // The range is a length, not an address: only the value format applies
  // (a data-relative base added to it would stretch the range).
  index->pcrel_base = 0;
  uint64_t range;
  if (cfi_read_encoded(index, cie->fde_encoding & 0x0F, &range) != 0) return nullptr;
  uint32_t pc_begin = static_cast<uint32_t>(location);
  uint32_t pc_end = pc_begin + static_cast<uint32_t>(range);
  if (pc < pc_begin || pc >= pc_end) return nullptr;

  if (cie->augmentation[0] == 'z') {
    uint64_t data_length;
    if (cfi_read_uleb128(index, &data_length) != 0 || !advance(index, data_length)) return nullptr;
  }
  if (end < index->cursor) return nullptr;

  fde_record* fde = static_cast<fde_record*>(calloc(1, sizeof(fde_record)));
  if (fde == nullptr) return nullptr;
  fde->instructions_start = index->cursor;
  fde->fde_end = end;
  fde->pc_begin = pc_begin;
  fde->pc_end = pc_end;
  fde->cie = cie;
  return fde;
}

void fde_record_release(fde_record* fde) { free(fde); }
