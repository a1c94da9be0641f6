// The register-rule row of the CFA program: the CFA's rule and one rule per
// DWARF register number 0 to 65534.
//
// Only registers 0 to 15 are ever applied, and i386 call-frame programs
// name hardly anything else, so those 16 rules live in fixed slots and the
// few higher registers a program names go to a small inline side store. A
// program that names more high registers than fit there moves them into a
// table indexed by register number (allocated once for that row), so a
// rule update stays O(1) whatever the input. A row is a plain value of a
// few hundred bytes: copying one (CIE to FDE, remember, restore) costs a
// memcpy, plus the table's when there is one.
//
// Nothing here logs.
#ifndef ZV_DUMPER_CFI_RULE_ROW_H
#define ZV_DUMPER_CFI_RULE_ROW_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

// Register rule kinds: what the caller's register becomes.
enum reg_rule_kind : uint8_t {
  RULE_SAME = 0,            // unchanged; also every register never mentioned
  RULE_UNDEFINED = 1,       // unchanged; as the return-address register: no caller
  RULE_OFFSET = 2,          // the word at CFA + value
  RULE_VAL_OFFSET = 3,      // CFA + value
  RULE_REGISTER = 4,        // the frame's register `value`
  RULE_EXPRESSION = 5,      // the word at the expression's result
  RULE_VAL_EXPRESSION = 6,  // the expression's result
};

// CFA rule kinds.
enum cfa_rule_kind : uint8_t {
  CFA_RULE_NONE = 0,        // no CFA defined
  CFA_RULE_REGISTER = 4,    // register `value` + offset `extra`
  CFA_RULE_EXPRESSION = 6,  // expression of `value` bytes ending at reader offset `extra`
};

// One register's rule, or the CFA's. Offsets, register numbers and lengths
// are 32-bit values (offsets modulo 2^32). An expression occupies reader
// offsets [extra - value, extra) of the index's section.
struct reg_rule {
  uint8_t kind;
  uint64_t value;  // offset, register number or expression length
  uint64_t extra;  // addend, or reader offset just past an expression
};

// Registers in fixed slots, applied to the caller: 0..15 in the i386
// build, 0..34 in the 64-bit ones (arm64 names up to RA_SIGN_STATE, 34).
#if TARGET_ADDR_BITS == 64
#define RULE_ROW_APPLIED 35
#else
#define RULE_ROW_APPLIED 16
#endif
#define RULE_ROW_MAX_REGISTER 65534  // higher register numbers are rejected
#define RULE_ROW_SPARSE_INLINE 8     // high registers kept without a table

struct rule_row_sparse {
  uint32_t reg;  // 16..65534
  reg_rule rule;
};

struct cfa_row {
  reg_rule cfa;
  // arm64's RA_SIGN_STATE (DWARF register 34): 1 while the return address
  // of the rows from here on is signed. DW_CFA_AARCH64_negate_ra_state
  // toggles it; it is saved and restored with the row, and every frame's
  // program starts it at 0.
  uint8_t ra_sign_state;
  reg_rule regs[RULE_ROW_APPLIED];
  uint32_t sparse_count;  // entries used in `sparse` (0 once `table` exists)
  rule_row_sparse sparse[RULE_ROW_SPARSE_INLINE];
  // Null, or rules for registers 16..65534 indexed by number - 16; owned.
  reg_rule* table;
};

// A fresh row: no CFA, every register RULE_SAME, the return address not
// signed, nothing allocated.
void rule_row_init(cfa_row* row);

// The rule of register `reg` (at most RULE_ROW_MAX_REGISTER); a RULE_SAME
// rule for registers never set. The pointer stays valid until the row
// changes.
const reg_rule* rule_row_get(const cfa_row* row, uint32_t reg);

// Sets register `reg`'s rule. 0; ZV_ERR_RANGE for reg above
// RULE_ROW_MAX_REGISTER; ZV_ERR_NO_MEMORY when the table is needed and
// cannot be allocated (the row is unchanged in both cases).
int rule_row_set(cfa_row* row, uint32_t reg, const reg_rule& rule);

// Makes dst a copy of src (CFA rule included). 0, or ZV_ERR_NO_MEMORY with
// dst unchanged. dst must be initialised.
int rule_row_copy(cfa_row* dst, const cfa_row* src);

// Releases dst and hands it src's content without copying the table; src
// is left initialised and empty.
void rule_row_move(cfa_row* dst, cfa_row* src);

// Frees what the row owns and leaves it initialised.
void rule_row_release(cfa_row* row);

#endif
