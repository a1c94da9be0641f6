#include "dumper/cfi/eh_frame_hdr.h"

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"

namespace {

// Bytes of one table field; 0 for formats a table cannot use (LEB128 rows
// could not be indexed, and 0xF is omit). An absptr field is an address of
// the image's class.
uint32_t field_size(uint8_t encoding) {
  switch (encoding & 0x0F) {
    case DW_EH_PE_absptr:
      return DWARF_ADDRESS_SIZE;
    case DW_EH_PE_udata4:
    case DW_EH_PE_sdata4:
      return 4;
    case DW_EH_PE_udata2:
    case DW_EH_PE_sdata2:
      return 2;
    case DW_EH_PE_udata8:
    case DW_EH_PE_sdata8:
      return 8;
    case DW_EH_PE_udata1:
    case DW_EH_PE_sdata1:
      return 1;
    default:
      return 0;
  }
}

// Positions the cursor at field `field` (0 or 1) of row `row`; false when
// that lies beyond the address space. Rows are below 2^32 and fields at
// most 8 bytes, so the distance fits 64 bits.
bool seek_field(const cfi_index* index, dwarf_cursor* c, uint64_t row, uint32_t field) {
  uint64_t distance = (2 * row + field) * index->table_entry_size;
  if (distance > TARGET_ADDR_MAX - index->entries_start) return false;
  dwarf_cursor_seek(c, index->entries_start + static_cast<target_addr>(distance), DWARF_NO_END);
  return true;
}

}  // namespace

int eh_frame_hdr_parse(cfi_index* index) {
  // The header's fields lie inside the table's section.
  dwarf_cursor c;
  dwarf_cursor_init(&c, index->reader, index->section_offset, index->section_end);
  c.datarel_base = index->datarel_base;
  uint8_t header[4];  // version, eh_frame_ptr, fde_count and table encodings
  int rc = dwarf_cursor_read(&c, header, sizeof(header));
  if (rc != 0) return rc;
  if (header[0] != 1) return ZV_ERR_BAD_DATA;
  uint32_t size = field_size(header[3]);
  if (size == 0) return ZV_ERR_BAD_DATA;
  index->table_encoding = header[3];
  index->table_entry_size = size;

  uint64_t value;
  c.pcrel_base = c.offset;
  if ((rc = dwarf_cursor_encoded(&c, header[1], &value)) != 0) return rc;  // eh_frame_ptr, unused
  c.pcrel_base = c.offset;
  if ((rc = dwarf_cursor_encoded(&c, header[2], &value)) != 0) return rc;
  if (static_cast<uint32_t>(value) == 0) return ZV_ERR_BAD_DATA;
  index->fde_count = static_cast<uint32_t>(value);
  index->entries_start = c.offset;
  return 0;
}

int eh_frame_hdr_search(cfi_index* index, target_addr pc, fde_record** fde) {
  *fde = nullptr;
  const uint8_t application = index->table_encoding & 0x70;
  const bool add_table_bias = application >= DW_EH_PE_pcrel && application <= DW_EH_PE_funcrel;
  // The rows are bounded by the reader, not by the section: a count that
  // outruns the section still finds what the reader holds, as it always
  // has. Nearby probes of the last rounds share one window.
  dwarf_cursor c;
  dwarf_cursor_init(&c, index->reader, index->entries_start, DWARF_NO_END);
  c.datarel_base = index->datarel_base;
  c.pcrel_base = 0;
  uint64_t lo = 0;
  uint64_t hi = index->fde_count;
  bool exact = false;
  while (lo < hi) {
    uint64_t mid = (lo + hi) / 2;
    if (!seek_field(index, &c, mid, 0)) return ZV_ERR_NOT_FOUND;
    uint64_t v;
    if (dwarf_cursor_encoded(&c, index->table_encoding, &v) != 0) return ZV_ERR_NOT_FOUND;
    // Data-relative fields are relative to the table's offset; the table's
    // bias turns that into an address.
    target_addr location = static_cast<target_addr>(v) + (add_table_bias ? index->table_bias : 0);
    if (location == pc) {
      exact = true;  // the cursor now stands at this row's FDE offset
      break;
    }
    if (pc < location) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (!exact) {
    if (hi == 0) return ZV_ERR_NOT_FOUND;
    if (!seek_field(index, &c, hi - 1, 1)) return ZV_ERR_NOT_FOUND;
  }
  uint64_t fde_offset;
  if (dwarf_cursor_encoded(&c, index->table_encoding, &fde_offset) != 0) return ZV_ERR_NOT_FOUND;
  target_addr offset = static_cast<target_addr>(fde_offset);
  int rc = cfi_parse_fde_entry(index, &offset, pc, fde);
  if (rc != 0) return rc;
  return *fde != nullptr ? 0 : ZV_ERR_NOT_FOUND;
}
