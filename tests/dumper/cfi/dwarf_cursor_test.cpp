// The cursor's readers over hand-built bytes with no end but the reader's:
// LEB128, every pointer format and application, alignment, and reads at
// the edges of the reader and of the 32-bit offset.
#include "dumper/cfi/dwarf_cursor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "cfi_bytes.h"
#include "common/error.h"

namespace {

// Each Fixture owns one reader: the builder b lasts only through the constructor, so the
// destructor frees the reader through cfi_bytes_free.
struct Fixture {
  explicit Fixture(const std::vector<uint8_t>& bytes, uint32_t at = 0) {
    cfi_bytes b;
    b.raw(bytes.data(), bytes.size());
    reader = b.reader();
    dwarf_cursor_init(&c, reader, at, DWARF_NO_END);
    // A data-relative base of 0 counts as a real base, so a test that wants a missing one has to
    // set DWARF_NO_BASE itself.
    c.datarel_base = 0;
  }
  ~Fixture() { cfi_bytes_free(reader); }
  void seek(uint32_t offset) { dwarf_cursor_seek(&c, offset, DWARF_NO_END); }
  mem_reader* reader;
  dwarf_cursor c;
};

TEST(DwarfCursor, FixedSizeReadsAdvanceOrFailWithoutMoving) {
  Fixture f({1, 2, 3, 4, 5});
  uint32_t v = 0;
  ASSERT_EQ(dwarf_cursor_read(&f.c, &v, 4), 0);
  EXPECT_EQ(v, 0x04030201u);
  EXPECT_EQ(f.c.offset, 4u);
  EXPECT_EQ(dwarf_cursor_read(&f.c, &v, 4), ZV_ERR_MISSING);  // one byte left
  EXPECT_EQ(f.c.offset, 4u);
  f.seek(0xFFFFFFFEu);  // far past the buffer, and n would wrap it
  // In 32 bits 0xFFFFFFFE + 4 is 2, which would pass as an end inside the five bytes if the bound
  // were checked on the wrapped sum.
  EXPECT_EQ(dwarf_cursor_read(&f.c, &v, 4), ZV_ERR_MISSING);
  EXPECT_EQ(f.c.offset, 0xFFFFFFFEu);
}

TEST(DwarfCursor, Leb128) {
  // The same bytes are read both ways. {0x80, 0x7F} gives 0x7F << 7 = 0x3F80 unsigned; bit 6 of
  // the last byte is set, so the signed reading subtracts 1 << 14 and gives -128.
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t uvalue;
    int64_t svalue;
  } cases[] = {
      {{0x02}, 2, 2},
      {{0x7F}, 127, -1},
      {{0x80, 0x01}, 128, 128},
      {{0x80, 0x7F}, 0x3F80, -128},
      {{0x3F}, 63, 63},
      {{0x40}, 64, -64},
      {{0xE5, 0x8E, 0x26}, 624485, 624485},
      {{0xC0, 0xBB, 0x78}, 0x1E1DC0, -123456},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, 0xFFFFFFFF},
      // 64 bits exactly, then longer than 64 bits: the excess is dropped.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~0ull, -1},
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 1, 1},
  };
  for (const Case& c : cases) {
    Fixture u(c.bytes);
    uint64_t uv = 0;
    ASSERT_EQ(dwarf_cursor_uleb128(&u.c, &uv), 0);
    EXPECT_EQ(uv, c.uvalue);
    // The cursor passes the whole encoding, even the bytes whose bits no longer fit in 64: the
    // twelve-byte case ends at offset 12.
    EXPECT_EQ(u.c.offset, c.bytes.size());
    Fixture s(c.bytes);
    int64_t sv = 0;
    ASSERT_EQ(dwarf_cursor_sleb128(&s.c, &sv), 0);
    EXPECT_EQ(sv, c.svalue) << c.bytes.size();
    EXPECT_EQ(s.c.offset, c.bytes.size());
  }
}

TEST(DwarfCursor, TruncatedLeb128FailsAndLeavesTheCursor) {
  // The leading 0x00 is a complete LEB128 by itself. Starting at 1 leaves only two continuation
  // bytes, and an offset wrongly reset to 0 would show.
  Fixture f({0x00, 0x80, 0x80});
  f.seek(1);
  uint64_t u;
  int64_t s;
  EXPECT_EQ(dwarf_cursor_uleb128(&f.c, &u), ZV_ERR_MISSING);
  EXPECT_EQ(f.c.offset, 1u);
  EXPECT_EQ(dwarf_cursor_sleb128(&f.c, &s), ZV_ERR_MISSING);
  EXPECT_EQ(f.c.offset, 1u);
}

TEST(DwarfCursor, EncodedFormats) {
  // Seven bytes with the continuation bit and then 0x7F make an eight-byte LEB128 of 56 bits:
  // 0x00FFFFFFFFFFFFFE unsigned, -2 once sign-extended. The trailing 0x55 belongs to no value, so
  // a format that reads too far shows in the offset.
  const std::vector<uint8_t> bytes = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x55};
  struct Case {
    uint8_t encoding;
    uint64_t value;
    uint32_t consumed;
  } cases[] = {
      {DW_EH_PE_absptr, 0xFFFFFFFEull, 4},
      {DW_EH_PE_udata2, 0xFFFE, 2},
      {DW_EH_PE_udata4, 0xFFFFFFFEull, 4},
      {DW_EH_PE_udata8, 0x7FFFFFFFFFFFFFFEull, 8},
      {DW_EH_PE_sdata2, static_cast<uint64_t>(-2), 2},
      {DW_EH_PE_sdata4, static_cast<uint64_t>(-2), 4},
      {DW_EH_PE_sdata8, 0x7FFFFFFFFFFFFFFEull, 8},
      {DW_EH_PE_udata1, 0xFE, 1},
      {DW_EH_PE_sdata1, static_cast<uint64_t>(-2), 1},
      {DW_EH_PE_uleb128, 0x00FFFFFFFFFFFFFEull, 8},
      {DW_EH_PE_sleb128, static_cast<uint64_t>(-2), 8},
  };
  for (const Case& c : cases) {
    Fixture f(bytes);
    uint64_t v = 0;
    ASSERT_EQ(dwarf_cursor_encoded(&f.c, c.encoding, &v), 0) << int(c.encoding);
    EXPECT_EQ(v, c.value) << int(c.encoding);
    EXPECT_EQ(f.c.offset, c.consumed) << int(c.encoding);
  }
  // The low four bits name no known format here. 0x15 and 0x3F add a pc-relative and a
  // data-relative application, which must not change the answer from bad data.
  for (uint8_t bad : {0x05, 0x06, 0x07, 0x08, 0x0F, 0x15, 0x3F}) {
    Fixture f(bytes);
    uint64_t v;
    EXPECT_EQ(dwarf_cursor_encoded(&f.c, bad, &v), ZV_ERR_BAD_DATA) << int(bad);
  }
}

TEST(DwarfCursor, EncodedApplications) {
  // The first four bytes are -16 as sdata4 and 0xFFFFFFF0 as udata4, so the two formats give
  // different sums from the same base: 0xFF0 and 0x100000FF0.
  const std::vector<uint8_t> bytes = {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  // The low four bits choose the format and the next three the application. 0x2B and 0x4B fail
  // although both bases are 0, a usable base, so the refusal comes from the application; 0x5B
  // fails because aligned is accepted only as the bare 0x50.
  struct Case {
    uint8_t encoding;
    uint32_t pcrel_base;
    uint32_t datarel_base;
    int rc;
    uint64_t value;
  } cases[] = {
      {0x1B, 0x1000, 0, 0, 0x1000 - 0x10},             // pcrel sdata4
      {0x9B, 0x1000, 0, 0, 0x1000 - 0x10},             // indirect is ignored
      {0x13, 0x1000, 0, 0, 0x1000 + 0xFFFFFFF0ull},    // pcrel udata4: 64-bit sum
      {0x3B, 0, 0x2000, 0, 0x2000 - 0x10},             // datarel sdata4
      {0x1B, DWARF_NO_BASE, 0, ZV_ERR_NO_BASE, 0},
      {0x3B, 0, DWARF_NO_BASE, ZV_ERR_NO_BASE, 0},
      {0x2B, 0, 0, ZV_ERR_NO_BASE, 0},  // textrel
      {0x4B, 0, 0, ZV_ERR_NO_BASE, 0},  // funcrel
      {0x5B, 0, 0, ZV_ERR_BAD_DATA, 0},
      {0x6B, 0, 0, ZV_ERR_BAD_DATA, 0},
      {0x7B, 0, 0, ZV_ERR_BAD_DATA, 0},
  };
  for (const Case& c : cases) {
    Fixture f(bytes);
    f.c.pcrel_base = c.pcrel_base;
    f.c.datarel_base = c.datarel_base;
    uint64_t v = 0;
    ASSERT_EQ(dwarf_cursor_encoded(&f.c, c.encoding, &v), c.rc) << int(c.encoding);
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << int(c.encoding);
    }
  }
}

TEST(DwarfCursor, OmitAndAligned) {
  std::vector<uint8_t> bytes(0x110, 0);
  bytes[0x104] = 0x78;
  bytes[0x105] = 0x56;
  bytes[0x106] = 0x34;
  bytes[0x107] = 0x12;
  Fixture f(bytes, 0x102);
  // Starting from 1 proves that omit stores a 0, while the offset check below proves that it
  // consumes nothing.
  uint64_t v = 1;
  ASSERT_EQ(dwarf_cursor_encoded(&f.c, DW_EH_PE_omit, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(f.c.offset, 0x102u);
  f.c.pcrel_base = DWARF_NO_BASE;  // aligned adds no base
  // From 0x102 the cursor rounds up to 0x104, reads the four-byte word there and ends at 0x108.
  ASSERT_EQ(dwarf_cursor_encoded(&f.c, DW_EH_PE_aligned, &v), 0);
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(f.c.offset, 0x108u);
  f.seek(0x104);  // already aligned: read in place
  ASSERT_EQ(dwarf_cursor_encoded(&f.c, DW_EH_PE_aligned, &v), 0);
  EXPECT_EQ(v, 0x12345678u);

  f.seek(0xFFFFFFFEu);  // rounding up would wrap
  // A wrapped round-up would land on offset 0, whose zero bytes would read as a valid pointer.
  EXPECT_EQ(dwarf_cursor_encoded(&f.c, DW_EH_PE_aligned, &v), ZV_ERR_RANGE);
  f.seek(0x10E);  // aligned word beyond the buffer
  // 0x10E rounds up to 0x110, exactly the buffer's size. The rounding itself is valid, so the
  // error is missing data, not range.
  EXPECT_EQ(dwarf_cursor_encoded(&f.c, DW_EH_PE_aligned, &v), ZV_ERR_MISSING);
}

TEST(DwarfCursor, ShortEncodedReads) {
  for (uint8_t encoding : {0x00, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x09}) {
    Fixture f({0x80});  // one byte, and a LEB128 without its end
    f.c.pcrel_base = 0;
    uint64_t v;
    // 0x0D is sdata1, the one format in the list that a single byte satisfies.
    EXPECT_EQ(dwarf_cursor_encoded(&f.c, encoding, &v),
              encoding == 0x0D ? 0 : ZV_ERR_MISSING)
        << int(encoding);
  }
}

}  // namespace
