#include "dumper/cfi/eh_frame_hdr.h"

#include <stdlib.h>
#include <string.h>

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

// True when the table's fields are applied to nothing, to the table's own
// pc-relative base of 0 or to the data-relative base, and not indirect:
// then kept_field gives what dwarf_cursor_encoded does. Every format the
// header accepts (field_size) has a fixed size that kept_field decodes.
bool plain_encoding(const cfi_index* index) {
  const uint8_t encoding = index->table_encoding;
  if ((encoding & DW_EH_PE_indirect) != 0) return false;
  switch (encoding & 0x70) {
    case 0:
    case DW_EH_PE_pcrel:
      return true;
    case DW_EH_PE_datarel:
      return index->datarel_base != DWARF_NO_BASE;
    default:
      return false;
  }
}

template <typename T>
uint64_t field_as(const uint8_t* p) {
  T value;
  memcpy(&value, p, sizeof(value));
  return static_cast<uint64_t>(value);  // a signed field sign-extends, as the cursor's
}

uint64_t kept_field(const cfi_index* index, uint64_t row, uint32_t field) {
  const uint8_t* p = index->kept_rows + (2 * row + field) * index->table_entry_size;
  uint64_t raw;
  switch (index->table_encoding & 0x0F) {
    case DW_EH_PE_absptr:
      raw = DWARF_ADDRESS_SIZE == 8 ? field_as<uint64_t>(p) : field_as<uint32_t>(p);
      break;
    case DW_EH_PE_udata2: raw = field_as<uint16_t>(p); break;
    case DW_EH_PE_udata4: raw = field_as<uint32_t>(p); break;
    case DW_EH_PE_sdata2: raw = field_as<int16_t>(p); break;
    case DW_EH_PE_sdata4: raw = field_as<int32_t>(p); break;
    case DW_EH_PE_udata1: raw = field_as<uint8_t>(p); break;
    case DW_EH_PE_sdata1: raw = field_as<int8_t>(p); break;
    default: raw = field_as<uint64_t>(p); break;  // udata8, sdata8
  }
  // pc-relative fields of the table are taken with a base of 0 and get
  // the table's bias below, as through the cursor.
  return (index->table_encoding & 0x70) == DW_EH_PE_datarel ? raw + index->datarel_base : raw;
}

// Copies every row once, on the first search, when the rows are few, in a
// plain encoding and all readable; otherwise they stay read through the
// cursor. Without memory for the copy the same.
void keep_rows(cfi_index* index) {
  index->rows_tried = 1;
  const uint64_t bytes = 2ull * index->fde_count * index->table_entry_size;
  if (bytes > EH_FRAME_HDR_ROWS_KEPT_MAX || !plain_encoding(index)) return;
  if (bytes > static_cast<uint64_t>(TARGET_ADDR_MAX - index->entries_start)) return;
  uint8_t* rows = static_cast<uint8_t*>(malloc(static_cast<size_t>(bytes)));
  if (rows == nullptr) return;
  if (mem_reader_read(index->reader, index->entries_start, rows, static_cast<uint32_t>(bytes)) !=
      bytes) {
    free(rows);
    return;
  }
  index->kept_rows = rows;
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

namespace {

// The binary search over the rows, each field read by read_field(row,
// field, &value) (false: the row cannot be read, which ends the search),
// then the FDE of the row found, parsed from the image.
template <typename ReadField>
int search_rows(cfi_index* index, target_addr pc, fde_record** fde, ReadField read_field) {
  const uint8_t application = index->table_encoding & 0x70;
  const bool add_table_bias = application >= DW_EH_PE_pcrel && application <= DW_EH_PE_funcrel;
  uint64_t lo = 0;
  uint64_t hi = index->fde_count;
  uint64_t found = 0;
  bool exact = false;
  while (lo < hi) {
    uint64_t mid = (lo + hi) / 2;
    uint64_t v;
    if (!read_field(mid, 0, &v)) return ZV_ERR_NOT_FOUND;
    // Data-relative fields are relative to the table's offset; the table's
    // bias turns that into an address.
    target_addr location = static_cast<target_addr>(v) + (add_table_bias ? index->table_bias : 0);
    if (location == pc) {
      exact = true;
      found = mid;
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
    found = hi - 1;
  }
  uint64_t fde_offset;
  if (!read_field(found, 1, &fde_offset)) return ZV_ERR_NOT_FOUND;
  target_addr offset = static_cast<target_addr>(fde_offset);
  int rc = cfi_parse_fde_entry(index, &offset, pc, fde);
  if (rc != 0) return rc;
  return *fde != nullptr ? 0 : ZV_ERR_NOT_FOUND;
}

}  // namespace

int eh_frame_hdr_search(cfi_index* index, target_addr pc, fde_record** fde) {
  *fde = nullptr;
  if (!index->rows_tried) keep_rows(index);
  if (index->kept_rows != nullptr) {
    // Every row is in the copy.
    return search_rows(index, pc, fde, [index](uint64_t row, uint32_t field, uint64_t* value) {
      *value = kept_field(index, row, field);
      return true;
    });
  }
  // The rows are bounded by the reader, not by the section: a count that
  // outruns the section still finds what the reader holds, as it always
  // has. Nearby probes of the last rounds share one window.
  dwarf_cursor c;
  dwarf_cursor_init(&c, index->reader, index->entries_start, DWARF_NO_END);
  c.datarel_base = index->datarel_base;
  c.pcrel_base = 0;
  return search_rows(index, pc, fde, [index, &c](uint64_t row, uint32_t field, uint64_t* value) {
    return seek_field(index, &c, row, field) &&
           dwarf_cursor_encoded(&c, index->table_encoding, value) == 0;
  });
}
