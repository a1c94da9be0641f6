/*
 * Keeps the rule of each register in a row: low registers in a direct array, higher ones in a
 * short inline list that gives way to a heap table when it overflows. The row owns that table, so
 * it must be initialised before other calls, duplicated with rule_row_copy rather than by
 * assignment, and released at the end.
 */
#include "dumper/cfi/rule_row.h"

#include <stdlib.h>
#include <string.h>

#include "common/error.h"

namespace {

// Both end registers have a slot, hence the + 1.
const uint32_t kTableRules = RULE_ROW_MAX_REGISTER + 1 - RULE_ROW_APPLIED;
const size_t kTableBytes = kTableRules * sizeof(reg_rule);

const reg_rule kSameRule = {RULE_SAME, 0, 0};

// Everything of the row but the table pointer, which a copy must not share.
void copy_fixed(cfa_row* dst, const cfa_row* src) {
  reg_rule* table = dst->table;
  memcpy(dst, src, sizeof(*dst));
  dst->table = table;
}

}  // namespace

void rule_row_init(cfa_row* row) { memset(row, 0, sizeof(*row)); }

const reg_rule* rule_row_get(const cfa_row* row, uint32_t reg) {
  if (reg < RULE_ROW_APPLIED) return &row->regs[reg];
  if (reg > RULE_ROW_MAX_REGISTER) return &kSameRule;
  if (row->table != nullptr) return &row->table[reg - RULE_ROW_APPLIED];
  for (uint32_t i = 0; i < row->sparse_count; ++i) {
    if (row->sparse[i].reg == reg) return &row->sparse[i].rule;
  }
  return &kSameRule;
}

int rule_row_set(cfa_row* row, uint32_t reg, const reg_rule& rule) {
  if (reg < RULE_ROW_APPLIED) {
    row->regs[reg] = rule;
    return 0;
  }
  if (reg > RULE_ROW_MAX_REGISTER) return ZV_ERR_RANGE;
  if (row->table != nullptr) {
    row->table[reg - RULE_ROW_APPLIED] = rule;
    return 0;
  }
  // This search comes before the RULE_SAME shortcut because setting a listed register back to
  // RULE_SAME must overwrite its old rule.
  for (uint32_t i = 0; i < row->sparse_count; ++i) {
    if (row->sparse[i].reg == reg) {
      row->sparse[i].rule = rule;
      return 0;
    }
  }
  // A register never set is RULE_SAME already; no entry is needed for it.
  if (rule.kind == RULE_SAME) return 0;
  if (row->sparse_count < RULE_ROW_SPARSE_INLINE) {
    row->sparse[row->sparse_count].reg = reg;
    row->sparse[row->sparse_count].rule = rule;
    row->sparse_count++;
    return 0;
  }
  // More high registers than the inline store holds: only hand-made or
  // damaged programs get here. A direct table keeps each later update O(1).
  reg_rule* table = static_cast<reg_rule*>(calloc(kTableRules, sizeof(reg_rule)));
  if (table == nullptr) return ZV_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < row->sparse_count; ++i) {
    table[row->sparse[i].reg - RULE_ROW_APPLIED] = row->sparse[i].rule;
  }
  table[reg - RULE_ROW_APPLIED] = rule;
  row->table = table;
  row->sparse_count = 0;
  return 0;
}

// dst must be an initialised row, since its table is freed or reused. Allocation precedes any
// change, so on ZV_ERR_NO_MEMORY dst keeps its old rules.
int rule_row_copy(cfa_row* dst, const cfa_row* src) {
  if (dst == src) return 0;
  if (src->table == nullptr) {
    free(dst->table);
    dst->table = nullptr;
  } else {
    if (dst->table == nullptr) {
      dst->table = static_cast<reg_rule*>(malloc(kTableBytes));
      if (dst->table == nullptr) return ZV_ERR_NO_MEMORY;
    }
    memcpy(dst->table, src->table, kTableBytes);
  }
  copy_fixed(dst, src);
  return 0;
}

// Hands src's table to dst without allocating, so it cannot fail; src is reset to leave the table
// one owner.
void rule_row_move(cfa_row* dst, cfa_row* src) {
  if (dst == src) return;
  free(dst->table);
  memcpy(dst, src, sizeof(*dst));
  rule_row_init(src);
}

void rule_row_release(cfa_row* row) {
  free(row->table);
  rule_row_init(row);
}
