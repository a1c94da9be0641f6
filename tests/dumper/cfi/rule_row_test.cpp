// The rule row alone: fixed slots, the inline store for high registers and
// its move into a table, and copies that never share a table.
#include "dumper/cfi/rule_row.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace {

reg_rule offset_rule(uint32_t n) { return reg_rule{RULE_OFFSET, n, 0}; }

TEST(RuleRow, FreshRowHasNoCfaAndSameRules) {
  cfa_row row;
  rule_row_init(&row);
  EXPECT_EQ(row.cfa.kind, CFA_RULE_NONE);
  for (uint32_t r : {0u, 15u, 16u, 40u, 65534u}) EXPECT_EQ(rule_row_get(&row, r)->kind, RULE_SAME);
  EXPECT_EQ(rule_row_set(&row, 65535, offset_rule(1)), ZV_ERR_RANGE);
  EXPECT_EQ(row.sparse_count, 0u);
  // Setting a high register back to RULE_SAME needs no entry.
  EXPECT_EQ(rule_row_set(&row, 100, reg_rule{RULE_SAME, 0, 0}), 0);
  EXPECT_EQ(row.sparse_count, 0u);
}

// Beyond the inline entries the high rules move into a table; every rule
// set before and after stays readable, in the row and in its copies.
TEST(RuleRow, ManyHighRegistersAndCopies) {
  cfa_row row;
  rule_row_init(&row);
  row.cfa = reg_rule{CFA_RULE_REGISTER, 4, 8};
  ASSERT_EQ(rule_row_set(&row, 5, offset_rule(0xFFFFFFF8u)), 0);
  // The first register past the fixed slots (16 in i386, 35 in 64-bit).
  const uint32_t kLow = RULE_ROW_APPLIED;
  const uint32_t kHigh = RULE_ROW_SPARSE_INLINE + 5;
  for (uint32_t i = 0; i < kHigh; ++i) {
    ASSERT_EQ(rule_row_set(&row, kLow + 1000 * i, offset_rule(i)), 0);
    EXPECT_EQ(row.table != nullptr, i >= RULE_ROW_SPARSE_INLINE) << i;
  }
  ASSERT_EQ(rule_row_set(&row, kLow, reg_rule{RULE_UNDEFINED, 0, 0}), 0);  // overwrite

  cfa_row copy;
  rule_row_init(&copy);
  ASSERT_EQ(rule_row_copy(&copy, &row), 0);
  ASSERT_NE(copy.table, nullptr);
  EXPECT_NE(copy.table, row.table);
  for (const cfa_row* r : {&row, &copy}) {
    EXPECT_EQ(r->cfa.extra, 8u);
    EXPECT_EQ(rule_row_get(r, 5)->value, 0xFFFFFFF8u);
    EXPECT_EQ(rule_row_get(r, kLow)->kind, RULE_UNDEFINED);
    for (uint32_t i = 1; i < kHigh; ++i) EXPECT_EQ(rule_row_get(r, kLow + 1000 * i)->value, i);
    EXPECT_EQ(rule_row_get(r, kLow + 1)->kind, RULE_SAME);
  }
  // Changing the copy leaves the original alone.
  ASSERT_EQ(rule_row_set(&copy, kLow + 1000, offset_rule(77)), 0);
  EXPECT_EQ(rule_row_get(&row, kLow + 1000)->value, 1u);

  // A copy of a small row over a row with a table drops the table.
  cfa_row small;
  rule_row_init(&small);
  ASSERT_EQ(rule_row_set(&small, kLow + 4, offset_rule(3)), 0);
  ASSERT_EQ(rule_row_copy(&copy, &small), 0);
  EXPECT_EQ(copy.table, nullptr);
  EXPECT_EQ(rule_row_get(&copy, kLow + 4)->value, 3u);
  EXPECT_EQ(rule_row_get(&copy, kLow + 1000)->kind, RULE_SAME);

  // A move hands the table over and empties the source.
  rule_row_move(&copy, &row);
  EXPECT_EQ(row.table, nullptr);
  EXPECT_EQ(row.cfa.kind, CFA_RULE_NONE);
  EXPECT_EQ(rule_row_get(&copy, kLow + 1000)->value, 1u);
  rule_row_release(&copy);
  rule_row_release(&small);
  rule_row_release(&row);
}

}  // namespace
