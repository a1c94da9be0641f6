/*
 * Checks that a line put together from appended pieces comes out as one snprintf of the whole text
 * would leave it: cut to the buffer and terminated. Each case sets up a line_builder over a stack
 * buffer, appends to it, then compares the text and the used count. A cut shows only in those two,
 * and used counts the bytes kept, not the bytes asked for.
 */
#include "common/line_builder.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The C library's snprintf of the whole line is the oracle: however the
// pieces fall, the built line is the first size - 1 bytes of their
// concatenation.
std::string cut(const std::string& whole, size_t size) {
  // size must be at least 1, for the terminator; returning through c_str() drops the padding
  // behind it.
  std::string out(size, '\0');
  snprintf(&out[0], size, "%s", whole.c_str());
  return std::string(out.c_str());
}

TEST(LineBuilder, PiecesAreCutAtTheLastByteLikeSnprintf) {
  const char* pieces[] = {"    #00  ", "bfff0000", "  ", "/system/lib/libc.so", "!libc.so",
                          " (abort+12)"};
  // The pieces add up to 57 characters, so sizes 1 to 57 cut the line and 58 to 64 hold it whole.
  for (size_t size = 1; size <= 64; size++) {
    for (int mode = 0; mode < 3; mode++) {
      char buffer[80];
      memset(buffer, 'Q', sizeof(buffer));
      line_builder line;
      line_builder_init(&line, buffer, size);
      std::string whole;
      for (const char* piece : pieces) {
        whole += piece;
        if (mode == 0) line_append(&line, "%s", piece);
        if (mode == 1) line_append_text(&line, piece, strlen(piece));
        if (mode == 2) line_append(&line, "%.*s", static_cast<int>(strlen(piece)), piece);
      }
      SCOPED_TRACE(testing::Message() << "size " << size << " mode " << mode);
      EXPECT_EQ(std::string(buffer), cut(whole, size));
      EXPECT_EQ(line.used, strlen(buffer));
      EXPECT_LE(line.used, size - 1);
      // Nothing past the buffer is touched.
      for (size_t i = size; i < sizeof(buffer); i++) ASSERT_EQ(buffer[i], 'Q') << i;
    }
  }
}

TEST(LineBuilder, Hex8IsPercent08x) {
  const uint32_t values[] = {0, 1, 0xabcdef, 0x80000000u, 0xffffffffu, 0x0badf00du};
  for (uint32_t value : values) {
    char buffer[32];
    line_builder line;
    line_builder_init(&line, buffer, sizeof(buffer));
    line_append_hex8(&line, value);
    char expected[32];
    snprintf(expected, sizeof(expected), "%08x", value);
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(line.used, 8u);
  }
  // Cut like any other piece.
  char small[5];
  // Five bytes keep four of the eight digits and the terminator.
  line_builder line;
  line_builder_init(&line, small, sizeof(small));
  line_append_hex8(&line, 0x12345678u);
  EXPECT_STREQ(small, "1234");
}

TEST(LineBuilder, Hex16IsPercent016llx) {
  // 0xffffffff and 0x100000000 lie on either side of the 32-bit edge, where a lost or swapped half
  // would show.
  const uint64_t values[] = {0,
                             1,
                             0xffffffffull,
                             0x100000000ull,
                             0x00007ffc12345678ull,
                             0xffffffffff600000ull,
                             0x8000000000000000ull,
                             0xffffffffffffffffull};
  for (uint64_t value : values) {
    char buffer[32];
    line_builder line;
    line_builder_init(&line, buffer, sizeof(buffer));
    line_append_hex16(&line, value);
    char expected[32];
    snprintf(expected, sizeof(expected), "%016llx", static_cast<unsigned long long>(value));
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(line.used, 16u);
  }
  char small[9];
  line_builder line;
  line_builder_init(&line, small, sizeof(small));
  line_append_hex16(&line, 0x0123456789abcdefull);
  EXPECT_STREQ(small, "01234567");
}

TEST(LineBuilder, AFullLineTakesNoMore) {
  char buffer[8];
  line_builder line;
  line_builder_init(&line, buffer, sizeof(buffer));
  // Ten digits meet seven free places, so used must stop at 7, where snprintf itself would return
  // 10.
  line_append(&line, "%d", 1234567890);
  EXPECT_STREQ(buffer, "1234567");
  line_append(&line, "x");
  line_append_text(&line, "y", 1);
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_EQ(line.used, 7u);
}

}  // namespace
