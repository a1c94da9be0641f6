#include "dumper/unwind/opcode_table.h"

namespace {

int read_operand(dwarf_cursor* cursor, uint8_t kind, target_addr* out) {
  uint64_t v;
  int rc;
  switch (kind) {
    case OPND_BLOCK:
      if ((rc = dwarf_cursor_uleb128(cursor, &v)) != 0) return rc;
      // A length that carries the offset past 2^32 would wrap it backwards
      // and could make a program run forever.
      if (v > 0xFFFFFFFFu - cursor->offset) return ZV_ERR_RANGE;
      cursor->offset += static_cast<uint32_t>(v);
      break;
    // The usual kinds directly; the rest through the pointer decoder.
    case OPND_ULEB:
      if ((rc = dwarf_cursor_uleb128(cursor, &v)) != 0) return rc;
      break;
    case OPND_SLEB:
      if ((rc = dwarf_cursor_sleb128(cursor, reinterpret_cast<int64_t*>(&v))) != 0) return rc;
      break;
    case OPND_U1: {
      uint8_t b;
      if ((rc = dwarf_cursor_read(cursor, &b, 1)) != 0) return rc;
      v = b;
      break;
    }
    default:
      if ((rc = dwarf_cursor_encoded(cursor, kind, &v)) != 0) return rc;
  }
  *out = static_cast<target_addr>(v);
  return 0;
}

}  // namespace

int opcode_read_operands(dwarf_cursor* cursor, const uint8_t (&kinds)[OPCODE_MAX_OPERANDS],
                         target_addr (&values)[OPCODE_MAX_OPERANDS]) {
  for (int i = 0; i < OPCODE_MAX_OPERANDS && kinds[i] != OPND_NONE; ++i) {
    int rc = read_operand(cursor, kinds[i], &values[i]);
    if (rc != 0) return rc;
  }
  return 0;
}
