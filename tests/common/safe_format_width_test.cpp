// Found by the formatter's fuzz target: a width above INT_MAX, once the
// buffer is full, was handed on as a negative length, which the appender
// takes as "measure the text", and it measured the unterminated pad chunk.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include "common/safe_format.h"

// The formats are wrong on purpose.
#pragma GCC diagnostic ignored "-Wformat"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
#pragma GCC diagnostic ignored "-Wformat-extra-args"

TEST(SafeFormatWidth, HugeWidthIntoAFullBufferIsCountedNotMeasured) {
  char buffer[4];
  memset(buffer, 'Z', sizeof(buffer));
  int total = safe_snprintf(buffer, sizeof(buffer), "ab%3000000000sZ", "x");
  EXPECT_STREQ(buffer, "ab ");
  // A count past INT_MAX stops there.
  EXPECT_EQ(total, INT_MAX);
  // The fuzzer's own input: a lone "%" padded to a width past 2^32.
  char small[2];
  safe_snprintf(small, sizeof(small), "<s%5%d%7777777777776%|%%%5%");
  EXPECT_STREQ(small, "<");
}
