// Call-frame reading where it depends on the address size, in a 64-bit
// build: absptr and aligned values of 8 bytes, .debug_frame FDE addresses
// of 8 bytes (above 2^32, so a 4-byte read cannot pass), and the
// return-address columns x86_64 and arm64 use.
#include <gtest/gtest.h>

#include <string>

#include "cfi_bytes.h"
#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/cfi/dwarf_cursor.h"

namespace {

static_assert(DWARF_ADDRESS_SIZE == 8, "this suite is for the 64-bit builds");

TEST(DwarfCursor64, AbsptrAndAlignedValuesAreEightBytes) {
  cfi_bytes b;
  b.u8(0xEE);                          // 0: skipped by the aligned read
  b.u64(0x8877665544332211ull);        // 1: absptr
  b.at(16, 0xCC).u64(0x1122334455667788ull);  // 16: aligned, after 0x..CC fill
  mem_reader* reader = b.reader();
  dwarf_cursor c;
  dwarf_cursor_init(&c, reader, 1, static_cast<target_addr>(b.pos()));
  uint64_t v = 0;
  ASSERT_EQ(dwarf_cursor_encoded(&c, DW_EH_PE_absptr, &v), 0);
  EXPECT_EQ(v, 0x8877665544332211ull);
  EXPECT_EQ(c.offset, 9u);
  // From 9 the next multiple of 8 is 16.
  ASSERT_EQ(dwarf_cursor_encoded(&c, DW_EH_PE_aligned, &v), 0);
  EXPECT_EQ(v, 0x1122334455667788ull);
  EXPECT_EQ(c.offset, 24u);
  // Seven bytes are not an address: the read fails and the offset stays.
  dwarf_cursor_init(&c, reader, 1, 8);
  EXPECT_EQ(dwarf_cursor_encoded(&c, DW_EH_PE_absptr, &v), ZV_ERR_MISSING);
  EXPECT_EQ(c.offset, 1u);
  // An offset too close to the end of the space cannot be aligned.
  dwarf_cursor_init(&c, reader, TARGET_ADDR_MAX - 3, DWARF_NO_END);
  EXPECT_EQ(dwarf_cursor_encoded(&c, DW_EH_PE_aligned, &v), ZV_ERR_RANGE);
  mem_reader_release(reader);
}

// A .debug_frame with one CIE (no augmentation) and one FDE whose
// addresses lie above 2^32.
TEST(CfiIndex64, DebugFrameAddressesAreOfTheAddressSize) {
  cfi_bytes b;
  size_t cie = b.begin_entry();
  b.u32(0xFFFFFFFFu).u8(1).str("").uleb(1).sleb(-8).u8(16);
  b.end_entry(cie);
  size_t fde = b.begin_entry();
  b.u32(static_cast<uint32_t>(cie)).u64(0x7F0012345000ull).u64(0x240);
  b.end_entry(fde);
  mem_reader* reader = b.reader();
  cfi_index* index =
      cfi_index_create(reader, 0, 0, 0, static_cast<target_addr>(b.pos()), CFI_KIND_DEBUG_FRAME);
  ASSERT_NE(index, nullptr);
  struct Case {
    target_addr pc;
    bool found;
  } cases[] = {{0x7F0012345000ull, true}, {0x7F001234523Full, true},
               {0x7F0012345240ull, false}, {0x12345000ull, false}, {0x7F0012344FFFull, false}};
  for (const Case& c : cases) {
    fde_record* record = nullptr;
    EXPECT_EQ(cfi_search_fde(index, c.pc, &record), c.found ? 0 : ZV_ERR_NOT_FOUND)
        << std::hex << c.pc;
    if (record == nullptr) continue;
    EXPECT_EQ(record->pc_begin, 0x7F0012345000ull);
    EXPECT_EQ(record->pc_end, 0x7F0012345240ull);
    EXPECT_EQ(record->cie->ra_register, 16u);
    fde_record_release(record);
  }
  cfi_index_release(index);
  mem_reader_release(reader);
}

// x86_64 names rip (16) and arm64 x30 (30) as the return-address column;
// a column beyond CFI_MAX_RA_REGISTER is a CIE the unwinder cannot use.
TEST(CfiIndex64, ReturnAddressColumnsOfTheSixtyFourBitMachines) {
  static_assert(CFI_MAX_RA_REGISTER == 30, "arm64's x30 is the highest");
  for (uint32_t ra : {16u, 30u, 31u, 200u}) {
    SCOPED_TRACE(ra);
    cfi_bytes b;
    size_t cie = b.begin_entry();
    b.u32(0).u8(3).str("").uleb(1).sleb(-8).uleb(ra);  // version 3: a ULEB128 column
    b.end_entry(cie);
    mem_reader* reader = b.reader();
    cfi_index* index =
        cfi_index_create(reader, 0, 0, 0, static_cast<target_addr>(b.pos()), CFI_KIND_EH_FRAME);
    ASSERT_NE(index, nullptr);
    cie_record* record = nullptr;
    int rc = cfi_get_cie(index, 0, &record);
    if (ra <= CFI_MAX_RA_REGISTER) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(record->ra_register, ra);
      // Without 'R', .eh_frame addresses are of the address size too.
      EXPECT_EQ(record->fde_encoding, DW_EH_PE_sdata8);
    } else {
      EXPECT_EQ(rc, ZV_ERR_NOT_FOUND);
    }
    cfi_index_release(index);
    mem_reader_release(reader);
  }
}

}  // namespace
