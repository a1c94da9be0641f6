// What the two bytecode interpreters (the CFA program, dwarf_cfa.cpp, and
// the DWARF expression, dwarf_op.cpp) share about their opcode tables: each
// lists one commented row per opcode it knows (the opcode, then its info:
// name, operand kinds, handler and whatever else it needs), the table
// indexed by opcode is built from those rows at compile time, and operands
// are read by kind through a dwarf_cursor. An opcode without a row gets a
// zero info: no name, no handler.
//
// The tables stay constexpr: a duplicate row or an opcode beyond the table
// fails the build.
#ifndef ZV_DUMPER_UNWIND_OPCODE_TABLE_H
#define ZV_DUMPER_UNWIND_OPCODE_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "dumper/cfi/dwarf_cursor.h"
#include "dumper/memory/target_address.h"

// Operand kinds: DW_EH_PE formats read without a base, or OPND_NONE and
// OPND_BLOCK.
enum opcode_operand_kind : uint8_t {
  OPND_NONE = DW_EH_PE_omit,  // no (further) operand
  OPND_BLOCK = 0xFE,          // ULEB128 length, then that many bytes, not read now
  OPND_ADDR = DW_EH_PE_absptr,
  OPND_ULEB = DW_EH_PE_uleb128,
  OPND_SLEB = DW_EH_PE_sleb128,
  OPND_U1 = DW_EH_PE_udata1,
  OPND_S1 = DW_EH_PE_sdata1,
  OPND_U2 = DW_EH_PE_udata2,
  OPND_S2 = DW_EH_PE_sdata2,
  OPND_U4 = DW_EH_PE_udata4,
  OPND_S4 = DW_EH_PE_sdata4,
  OPND_U8 = DW_EH_PE_udata8,
  OPND_S8 = DW_EH_PE_sdata8,
};

// Operands one instruction or operation may have.
#define OPCODE_MAX_OPERANDS 2

template <typename Info>
struct opcode_row {
  uint8_t opcode;
  Info info;
};

// Reached only while a table is built from rows that name one opcode twice;
// not being constexpr, it stops the compile-time build there.
inline void opcode_table_duplicate_row() {}

// The table of `Size` entries indexed by opcode, from rows whose info has a
// `run` handler (null for an empty entry).
template <size_t Size, typename Info, size_t Rows>
constexpr std::array<Info, Size> opcode_table_build(const opcode_row<Info> (&rows)[Rows]) {
  std::array<Info, Size> table{};
  for (const opcode_row<Info>& row : rows) {
    if (table[row.opcode].run != nullptr) opcode_table_duplicate_row();
    table[row.opcode] = row.info;
  }
  return table;
}

// Reads the operands of `kinds` in order, up to the first OPND_NONE, into
// `values` (cut to the address width; unread entries stay as they are). A block's value
// is its length; its bytes are skipped unread and may run past the
// cursor's end (its expression is bounded by its own end when it runs), but
// not past 32-bit offsets (ZV_ERR_RANGE). Otherwise the first read's code:
// ZV_ERR_MISSING for an operand cut by the cursor's end or the reader.
int opcode_read_operands(dwarf_cursor* cursor, const uint8_t (&kinds)[OPCODE_MAX_OPERANDS],
                         target_addr (&values)[OPCODE_MAX_OPERANDS]);

#endif
