// CIE and FDE parsing, the CIE cache, and both searches, over hand-built
// tables: well-formed ones, the unusual formats (64-bit entries, version 4
// CIEs, augmentations), and damaged ones that must be skipped or end the
// search without reading outside the reader.
#include "dumper/cfi/cfi_index.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "cfi_bytes.h"
#include "common/error.h"
#include "dumper/cfi/cie_cache.h"
#include "dumper/cfi/dwarf_cursor.h"

namespace {

// An .eh_frame CIE: version 1 (ra as a byte) or 3 (ra as ULEB128), code
// alignment 1, data alignment -4, instructions "def_cfa esp+4; offset eip".
// A 'z' augmentation's data holds `fde_enc` for 'R', an indirect pcrel
// sdata4 personality for 'P' and a pcrel sdata4 LSDA encoding for 'L', as
// compilers write them; other letters have no data. Pads with DW_CFA_nop
// up to `end` when given.
size_t eh_cie(cfi_bytes& b, const char* aug = "zR", uint8_t fde_enc = 0x1B, uint8_t version = 1,
              uint64_t ra = 8, size_t end = 0) {
  size_t at = b.begin_entry();
  b.u32(0).u8(version).str(aug).uleb(1).sleb(-4);
  if (version == 1) {
    b.u8(static_cast<uint8_t>(ra));
  } else {
    b.uleb(ra);
  }
  if (aug[0] == 'z') {
    cfi_bytes data;
    for (const char* a = aug + 1; *a != '\0'; ++a) {
      if (*a == 'R') data.u8(fde_enc);
      if (*a == 'P') data.u8(0x9B).u32(0x1000);
      if (*a == 'L') data.u8(0x1B);
    }
    b.uleb(data.pos()).raw(data.data().data(), data.pos());
  }
  b.u8(0x0C).u8(4).u8(4).u8(0x88).u8(1);
  while (b.pos() < end || (b.pos() - at) % 4 != 0) b.u8(0);
  b.end_entry(at);
  return at;
}

// An .eh_frame FDE with pc-relative sdata4 addresses (encoding 0x1B) for
// [begin, begin + range) in a section whose address is offset + bias.
size_t eh_fde(cfi_bytes& b, size_t cie, uint32_t bias, uint32_t begin, uint32_t range,
              bool augmented = true) {
  size_t at = b.begin_entry();
  size_t pointer = b.pos();
  b.u32(static_cast<uint32_t>(pointer - cie));
  size_t field = b.pos();
  b.u32(begin - (bias + static_cast<uint32_t>(field))).u32(range);
  if (augmented) b.uleb(0);
  b.u8(0x41).u8(0x0E).u8(8);
  while ((b.pos() - at) % 4 != 0) b.u8(0);
  b.end_entry(at);
  return at;
}

struct Index {
  Index(const cfi_bytes& b, uint32_t offset, uint32_t size, uint32_t kind, uint32_t bias = 0,
        uint32_t table_bias = 0) {
    reader = b.reader();
    index = cfi_index_create(reader, bias, table_bias, offset, size, kind);
  }
  ~Index() {
    cfi_index_release(index);
    cfi_bytes_free(reader);
  }
  // The found range as "begin-end", or "none".
  std::string find(uint32_t pc) {
    fde_record* fde;
    if (cfi_search_fde(index, pc, &fde) != 0) return "none";
    char text[32];
    snprintf(text, sizeof(text), "%x-%x", fde->pc_begin, fde->pc_end);
    fde_record_release(fde);
    return text;
  }
  mem_reader* reader;
  cfi_index* index;
};

int tree_size(const cie_record* node) {
  return node == nullptr ? 0 : 1 + tree_size(node->left) + tree_size(node->right);
}

TEST(CfiIndex, EhFrameFdeFieldsAndTheSharedCie) {
  cfi_bytes b;
  b.at(0x4E0);
  size_t cie = eh_cie(b, "zR", 0x1B, 1, 8, 0x4F8);
  ASSERT_EQ(b.pos(), 0x4F8u);
  // Its initial-location field sits at 0x500 and holds -0x100.
  size_t fde1 = eh_fde(b, cie, 0x1000, 0x1400, 0x20);
  eh_fde(b, cie, 0x1000, 0x1420, 0x10);
  eh_fde(b, cie, 0x1000, 0x2000, 0x100);
  uint32_t end = static_cast<uint32_t>(b.pos());
  b.u32(0);
  Index ix(b, 0x4E0, end + 4 - 0x4E0, CFI_KIND_EH_FRAME, 0x1000);
  ASSERT_NE(ix.index, nullptr);
  EXPECT_EQ(b.data()[0x500] | b.data()[0x501] << 8 | b.data()[0x502] << 16 | b.data()[0x503] << 24,
            -0x100);

  EXPECT_EQ(ix.index->cie_cache, nullptr);
  fde_record* fde;
  ASSERT_EQ(cfi_search_fde(ix.index, 0x1400, &fde), 0);
  EXPECT_EQ(fde->pc_begin, 0x1400u);
  EXPECT_EQ(fde->pc_end, 0x1420u);
  EXPECT_EQ(fde->instructions_start, fde1 + 4 + 4 + 8 + 1);
  EXPECT_EQ(fde->fde_end, fde1 + 4 + 16u);
  cie_record* c = fde->cie;
  EXPECT_EQ(c->offset, cie);
  EXPECT_STREQ(c->augmentation, "zR");
  EXPECT_EQ(c->fde_encoding, 0x1B);
  EXPECT_EQ(c->code_align, 1u);
  EXPECT_EQ(c->data_align, -4);
  EXPECT_EQ(c->ra_register, 8u);
  EXPECT_EQ(c->segment_size, 0);
  EXPECT_EQ(c->instructions_start, cie + 4 + 4 + 1 + 3 + 1 + 1 + 1 + 1 + 1);
  EXPECT_EQ(c->cie_end, 0x4F8u);
  fde_record_release(fde);
  // Cached once, shared by the other FDEs.
  EXPECT_EQ(ix.index->cie_cache, c);
  ASSERT_EQ(cfi_search_fde(ix.index, 0x20FF, &fde), 0);
  EXPECT_EQ(fde->cie, c);
  fde_record_release(fde);
  EXPECT_EQ(tree_size(ix.index->cie_cache), 1);

  EXPECT_EQ(ix.find(0x13FF), "none");
  EXPECT_EQ(ix.find(0x141F), "1400-1420");
  EXPECT_EQ(ix.find(0x1420), "1420-1430");
  EXPECT_EQ(ix.find(0x1430), "none");
  EXPECT_EQ(ix.find(0x2100), "none");
}

TEST(CfiIndex, UnusableCiesMakeTheirFdesUnusable) {
  struct Case {
    const char* what;
    const char* aug;
    uint8_t version;
    uint64_t ra;
  } cases[] = {
      {"version 2", "zR", 2, 8},
      {"version 6", "zR", 6, 8},
      {"8-character augmentation", "zRabcdef", 1, 8},
      {"ra register 16", "zR", 1, 16},
      {"ra register 16 as ULEB128", "zR", 3, 16},
  };
  for (const Case& c : cases) {
    cfi_bytes b;
    size_t cie = eh_cie(b, c.aug, 0x1B, c.version, c.ra);
    eh_fde(b, cie, 0, 0x100, 0x10);
    eh_fde(b, cie, 0, 0x200, 0x10);
    Index ix(b, 0, static_cast<uint32_t>(b.pos()), CFI_KIND_EH_FRAME);
    EXPECT_EQ(ix.find(0x100), "none") << c.what;
    EXPECT_EQ(ix.find(0x200), "none") << c.what;
    EXPECT_EQ(ix.index->cie_cache, nullptr) << c.what;
  }
  // The limits themselves are fine.
  cfi_bytes b;
  size_t cie = eh_cie(b, "zRabcde", 0x1B, 3, 15);
  eh_fde(b, cie, 0, 0x100, 0x10);
  Index ix(b, 0, static_cast<uint32_t>(b.pos()), CFI_KIND_EH_FRAME);
  EXPECT_EQ(ix.find(0x100), "100-110");
}

TEST(CfiIndex, CieIdMustMatchTheTableKind) {
  cfi_bytes b;
  size_t cie = eh_cie(b);
  b.put_u32(cie + 4, 0xFFFFFFFFu);  // a .debug_frame id inside .eh_frame
  // An FDE that names it by position.
  size_t at = b.begin_entry();
  b.u32(static_cast<uint32_t>(b.pos() - cie)).u32(0x100 - static_cast<uint32_t>(b.pos())).u32(0x10).uleb(0);
  b.end_entry(at);
  Index ix(b, 0, static_cast<uint32_t>(b.pos()), CFI_KIND_EH_FRAME);
  EXPECT_EQ(ix.find(0x100), "none");
}

TEST(CfiIndex, ZeroLengthEntryIsStepped) {
  cfi_bytes b;
  size_t cie = eh_cie(b);
  b.u32(0);  // ends nothing: the walk goes on after the length field
  eh_fde(b, cie, 0, 0x100, 0x10);
  Index ix(b, 0, static_cast<uint32_t>(b.pos()), CFI_KIND_EH_FRAME);
  EXPECT_EQ(ix.find(0x105), "100-110");
  uint32_t offset = static_cast<uint32_t>(cie + 0x18);  // the zero entry
  EXPECT_EQ(b.data()[offset], 0);
  fde_record* fde;
  EXPECT_EQ(cfi_parse_fde_entry(ix.index, &offset, 0x105, &fde), 0);
  EXPECT_EQ(fde, nullptr);
  EXPECT_EQ(offset, cie + 0x18 + 4);
}

TEST(CfiIndex, DamagedLengthsEndOrSkip) {
  struct Case {
    const char* what;
    std::vector<uint32_t> entry;  // words placed between the CIE and a good FDE
    bool good_fde_found;
  } cases[] = {
      // A 64-bit length whose upper half is set: the walk cannot go on.
      {"64-bit length over 32 bits", {0xFFFFFFFFu, 0x10, 1, 0, 0}, false},
      // A 64-bit FDE whose CIE pointer does not fit: that entry is skipped.
      {"64-bit CIE pointer over 32 bits", {0xFFFFFFFFu, 8, 0, 0x10, 1}, true},
      // A length that would run past 2^32: the walk ends instead of wrapping.
      {"length wraps the offset", {0xFFFFFFF0u}, false},
      // A length far beyond the section: the walk ends at the section end.
      {"length beyond the section", {0x10000}, false},
  };
  for (const Case& c : cases) {
    cfi_bytes b;
    size_t cie = eh_cie(b);
    for (uint32_t w : c.entry) b.u32(w);
    eh_fde(b, cie, 0, 0x100, 0x10);
    Index ix(b, 0, static_cast<uint32_t>(b.pos()), CFI_KIND_EH_FRAME);
    EXPECT_EQ(ix.find(0x100), c.good_fde_found ? "100-110" : "none") << c.what;
  }
}

// FDEs whose CIE pointer leads nowhere useful: to the FDE itself, to
// another FDE, before the section, past it, past 2^32. Each such FDE is
// unusable; the search neither loops nor leaves the section's reader.
TEST(CfiIndex, CiePointersThatLoopOrLeaveTheSection) {
  struct Case {
    const char* what;
    // The CIE pointer field's value, from the field's offset and the
    // offset of the FDE before it (eh_frame pointers count backwards).
    std::function<uint32_t(uint32_t field, uint32_t previous_fde)> pointer;
  } cases[] = {
      {"to itself", [](uint32_t, uint32_t) { return 4u; }},
      {"zero: the entry reads as a CIE", [](uint32_t, uint32_t) { return 0u; }},
      {"to the FDE before it", [](uint32_t field, uint32_t prev) { return field - prev; }},
      {"before the section", [](uint32_t field, uint32_t) { return field + 0x100; }},
      {"past the section", [](uint32_t field, uint32_t) { return field - 0x10000u; }},
      {"past 2^32", [](uint32_t, uint32_t) { return 0x80000000u; }},
  };
  for (const Case& c : cases) {
    for (uint32_t kind : {CFI_KIND_EH_FRAME, CFI_KIND_DEBUG_FRAME}) {
      cfi_bytes b;
      b.at(0x40, 0xEE);  // the section starts at reader offset 0x40
      size_t cie = eh_cie(b);
      size_t first = eh_fde(b, cie, 0, 0x100, 0x10);
      size_t bad = eh_fde(b, cie, 0, 0x200, 0x10);
      uint32_t field = static_cast<uint32_t>(bad + 4);
      uint32_t value = c.pointer(field, static_cast<uint32_t>(first));
      // .debug_frame pointers count from the section start instead.
      if (kind == CFI_KIND_DEBUG_FRAME) value = field - value - 0x40;
      b.put_u32(field, value);
      eh_fde(b, cie, 0, 0x300, 0x10);
      b.u32(0);
      b.at(b.pos() + 16, 0xEE);  // bytes after the section
      Index ix(b, 0x40, static_cast<uint32_t>(b.pos() - 16 - 0x40), kind);
      SCOPED_TRACE(std::string(c.what) + (kind == CFI_KIND_EH_FRAME ? " eh" : " debug"));
      EXPECT_EQ(ix.find(0x200), "none");
      EXPECT_EQ(ix.find(0x4), "none");
      if (kind == CFI_KIND_EH_FRAME) {
        EXPECT_EQ(ix.find(0x100), "100-110");
        EXPECT_EQ(ix.find(0x300), "300-310");
      }
    }
  }
}

TEST(CfiIndex, FdeTooShortForItsFieldsIsSkipped) {
  cfi_bytes b;
  size_t cie = eh_cie(b);
  // Length 12: pointer, location, range, but no room for the augmentation length.
  size_t at = b.begin_entry();
  b.u32(static_cast<uint32_t>(b.pos() - cie)).u32(0x100 - static_cast<uint32_t>(b.pos())).u32(0x10);
  b.end_entry(at);
  b.u8(0).u8(0).u8(0).u8(0);  // what the augmentation length reads
  eh_fde(b, cie, 0, 0x100, 0x20);
  Index ix(b, 0, static_cast<uint32_t>(b.pos()), CFI_KIND_EH_FRAME);
  // The short entry (0x100-0x110) is skipped; the walk steps the padding
  // as a zero entry and finds the next one.
  EXPECT_EQ(ix.find(0x100), "100-120");
}

TEST(CfiIndex, AugmentationsPlr) {
  cfi_bytes b;
  size_t cie = b.begin_entry();
  b.u32(0).u8(1).str("zPLR").uleb(1).sleb(-4).u8(8);
  b.uleb(7).u8(0x00).u32(0xDEADBEEF).u8(0x1B).u8(0x1B);  // P absptr, L, R
  size_t instructions = b.pos();
  b.u8(0x0C).u8(4).u8(4).u8(0);
  b.end_entry(cie);
  size_t fde = b.begin_entry();
  b.u32(static_cast<uint32_t>(b.pos() - cie)).u32(0x300 - static_cast<uint32_t>(b.pos())).u32(0x40);
  b.uleb(4).u32(0x12345678);  // the LSDA pointer
  size_t fde_instructions = b.pos();
  b.u8(0x41).u8(0).u8(0).u8(0);
  b.end_entry(fde);
  Index ix(b, 0, static_cast<uint32_t>(b.pos()), CFI_KIND_EH_FRAME);
  fde_record* f;
  ASSERT_EQ(cfi_search_fde(ix.index, 0x33F, &f), 0);
  EXPECT_EQ(f->pc_begin, 0x300u);
  EXPECT_EQ(f->instructions_start, fde_instructions);
  EXPECT_EQ(f->cie->instructions_start, instructions);
  EXPECT_EQ(f->cie->fde_encoding, 0x1B);
  fde_record_release(f);
}

TEST(CfiIndex, DebugFrameVersion4WithSegmentSelector) {
  for (uint8_t segment_size : {0, 4}) {
    cfi_bytes b;
    b.at(0x40, 0xEE);  // the section starts at reader offset 0x40
    size_t cie = b.begin_entry();
    b.u32(0xFFFFFFFFu).u8(4).str("").u8(4).u8(segment_size).uleb(1).sleb(-4).uleb(8);
    b.u8(0x0C).u8(4).u8(4).u8(0);
    b.end_entry(cie);
    size_t fde = b.begin_entry();
    b.u32(static_cast<uint32_t>(cie - 0x40));  // from the section start
    for (int i = 0; i < segment_size; ++i) b.u8(0xAB);
    b.u32(0x8000).u32(0x80);  // absolute sdata4
    b.u8(0x41);
    b.end_entry(fde);
    // Kind 0 takes the load bias, which absolute addresses do not use.
    Index ix(b, 0x40, static_cast<uint32_t>(b.pos() - 0x40), CFI_KIND_DEBUG_FRAME, 0x5000);
    fde_record* f;
    ASSERT_EQ(cfi_search_fde(ix.index, 0x807F, &f), 0) << int(segment_size);
    EXPECT_EQ(f->pc_begin, 0x8000u);
    EXPECT_EQ(f->pc_end, 0x8080u);
    EXPECT_EQ(f->cie->segment_size, segment_size);
    EXPECT_EQ(f->cie->fde_encoding, DW_EH_PE_sdata4);
    EXPECT_EQ(f->instructions_start, fde + 8 + segment_size + 8u);
    fde_record_release(f);
    EXPECT_EQ(ix.find(0x8080), "none");
  }
}

TEST(CfiIndex, DebugFrame64BitEntries) {
  cfi_bytes b;
  size_t cie = b.pos();
  b.u32(0xFFFFFFFFu).u64(0);  // length patched below
  b.u64(~0ull).u8(1).str("").uleb(1).sleb(-4).u8(8).u8(0x0C).u8(4).u8(4);
  uint64_t cie_len = b.pos() - cie - 12;
  memcpy(&b.data()[cie + 4], &cie_len, 8);
  size_t fde = b.pos();
  b.u32(0xFFFFFFFFu).u64(0);
  b.u64(cie).u64(0x10000).u64(0x100).u8(0x41);
  uint64_t fde_len = b.pos() - fde - 12;
  memcpy(&b.data()[fde + 4], &fde_len, 8);
  Index ix(b, 0, static_cast<uint32_t>(b.pos()), CFI_KIND_DEBUG_FRAME);
  fde_record* f;
  ASSERT_EQ(cfi_search_fde(ix.index, 0x10000, &f), 0);
  EXPECT_EQ(f->pc_end, 0x10100u);
  EXPECT_EQ(f->cie->fde_encoding, DW_EH_PE_sdata8);
  EXPECT_EQ(f->instructions_start, fde + 12 + 8 + 16u);
  EXPECT_EQ(f->fde_end, b.pos());
  EXPECT_EQ(f->cie->cie_end, fde);
  fde_record_release(f);
}

TEST(CfiIndex, SectionClaimingMoreThanTheReaderHas) {
  cfi_bytes b;
  size_t cie = eh_cie(b);
  eh_fde(b, cie, 0, 0x100, 0x10);
  b.u32(0x40);  // an entry cut off by the end of the reader
  Index ix(b, 0, 0x100000, CFI_KIND_EH_FRAME);
  EXPECT_EQ(ix.find(0x100), "100-110");
  EXPECT_EQ(ix.find(0x500), "none");
  Index past(b, 0x1000, 0x100, CFI_KIND_EH_FRAME);  // starts past the end
  EXPECT_EQ(past.find(0x100), "none");
}

// Every byte of a small valid table, damaged in turn: the searches must
// neither crash, hang nor read outside the reader (the sanitizer build
// checks the last), and whatever they still find must cover the pc asked
// for and start its instructions inside the table.
TEST(CfiIndex, DamagedBytesNeverEscapeTheReader) {
  cfi_bytes good;
  size_t cie = eh_cie(good, "zPLR", 0x1B);
  eh_fde(good, cie, 0, 0x100, 0x10);
  eh_fde(good, cie, 0, 0x110, 0x10);
  size_t size = good.pos();
  int found = 0;
  for (size_t i = 0; i < size; ++i) {
    for (uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
      cfi_bytes b = good;
      b.data()[i] = v;
      for (uint32_t kind : {CFI_KIND_EH_FRAME, CFI_KIND_DEBUG_FRAME}) {
        Index ix(b, 0, static_cast<uint32_t>(size), kind);
        for (uint32_t pc : {0x100u, 0x115u, 0x0u}) {
          SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int(v) << ", kind "
                                          << kind << ", pc " << std::hex << pc);
          fde_record* fde;
          int rc = cfi_search_fde(ix.index, pc, &fde);
          if (rc != 0) {
            EXPECT_EQ(rc, ZV_ERR_NOT_FOUND);
            EXPECT_EQ(fde, nullptr);
            continue;
          }
          ++found;
          EXPECT_LE(fde->pc_begin, pc);
          EXPECT_GT(fde->pc_end, pc);
          EXPECT_LE(fde->instructions_start, fde->fde_end);
          EXPECT_LE(fde->instructions_start, size);
          fde_record_release(fde);
        }
      }
    }
  }
  // Most damage leaves the other FDE (or a harmless field) intact.
  EXPECT_GT(found, 0);
}

// A search table at reader offset 0x2000 (table bias 0x1000) over an
// .eh_frame at 0x100 (bias 0x1000): rows with the usual encoding 0x3B.
struct HdrTable {
  explicit HdrTable(uint8_t version = 1, uint8_t table_enc = 0x3B, uint32_t count = 3) {
    b.at(0x100);
    size_t cie = eh_cie(b);
    fdes[0] = eh_fde(b, cie, 0x1000, 0x3010, 0x10);
    fdes[1] = eh_fde(b, cie, 0x1000, 0x3030, 0x10);
    fdes[2] = eh_fde(b, cie, 0x1000, 0x3050, 0x10);
    eh_frame_size = static_cast<uint32_t>(b.pos() - 0x100);
    b.at(0x2000);
    b.u8(version).u8(0x1B).u8(0x03).u8(table_enc);
    b.u32(static_cast<uint32_t>(0x100 - (0x2000 + 4)));  // eh_frame_ptr, pc-relative
    b.u32(count);
    const uint32_t locations[3] = {0x10, 0x30, 0x50};  // 0x3010 - 0x1000 - 0x2000 ...
    for (int i = 0; i < 3; ++i) b.u32(locations[i]).u32(static_cast<uint32_t>(fdes[i] - 0x2000));
  }
  cfi_bytes b;
  size_t fdes[3];
  uint32_t eh_frame_size;
};

TEST(EhFrameHdr, HeaderChecks) {
  struct Case {
    const char* what;
    uint8_t version, encoding;
    uint32_t count;
    bool usable;
    uint32_t entry_size;
  } cases[] = {
      {"usual", 1, 0x3B, 3, true, 4},
      {"version 2", 2, 0x3B, 3, false, 0},
      {"ULEB128 rows", 1, 0x31, 3, false, 0},
      {"SLEB128 rows", 1, 0x39, 3, false, 0},
      {"omit", 1, 0xFF, 3, false, 0},
      {"format 0xF", 1, 0x3F, 3, false, 0},
      {"format 0x5", 1, 0x35, 3, false, 0},
      {"no rows", 1, 0x3B, 0, false, 0},
      {"absptr", 1, 0x00, 3, true, 4},
      {"udata2", 1, 0x32, 3, true, 2},
      {"sdata8", 1, 0x3C, 3, true, 8},
      {"udata1", 1, 0x0D, 3, true, 1},
      {"sdata1", 1, 0x0E, 3, true, 1},
  };
  for (const Case& c : cases) {
    HdrTable t(c.version, c.encoding, c.count);
    mem_reader* reader = t.b.reader();
    cfi_index* ix = cfi_index_create(reader, 0x1000, 0x1000, 0x2000, 0x24, CFI_KIND_EH_FRAME_HDR);
    EXPECT_EQ(ix != nullptr, c.usable) << c.what;
    if (ix != nullptr) {
      EXPECT_EQ(ix->table_entry_size, c.entry_size) << c.what;
      EXPECT_EQ(ix->table_encoding, c.encoding) << c.what;
      EXPECT_EQ(ix->fde_count, c.count) << c.what;
      EXPECT_EQ(ix->entries_start, 0x200Cu) << c.what;
      cfi_index_release(ix);
    }
    cfi_bytes_free(reader);
  }
  // A header cut short by the end of the reader.
  cfi_bytes shorter;
  shorter.u8(1).u8(0x1B).u8(0x03).u8(0x3B).u16(0);
  mem_reader* reader = shorter.reader();
  EXPECT_EQ(cfi_index_create(reader, 0, 0, 0, 12, CFI_KIND_EH_FRAME_HDR), nullptr);
  cfi_bytes_free(reader);
}

// Both roads: the rows copied by the first search, and (a table too
// large, or in an encoding the copy does not decode) read through the
// cursor, which the test picks by saying the copy was tried.
TEST(EhFrameHdr, BinarySearch) {
  for (const bool through_reader : {false, true}) {
  SCOPED_TRACE(through_reader ? "through the reader" : "rows kept");
  HdrTable t;
  Index ix(t.b, 0x2000, 0x24, CFI_KIND_EH_FRAME_HDR, 0x1000, 0x1000);
  ASSERT_NE(ix.index, nullptr);
  ix.index->rows_tried = through_reader;
  struct Case {
    uint32_t pc;
    const char* found;
  } cases[] = {
      {0x3010, "3010-3020"},  // a row's own location, taken at once
      {0x300F, "none"},       // below the first row
      {0x301F, "3010-3020"},
      {0x3020, "none"},       // in a gap: the row before does not cover it
      {0x3035, "3030-3040"},
      {0x3050, "3050-3060"},
      {0x305F, "3050-3060"},
      {0x3060, "none"},       // past the last row's range
      {0xFFFFFFFF, "none"},
      {0, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(ix.find(c.pc), c.found) << std::hex << c.pc;
  EXPECT_EQ(ix.index->kept_rows != nullptr, !through_reader);

  // The initial location of a data-relative field: table bias + table
  // offset + field value.
  dwarf_cursor c;
  dwarf_cursor_init(&c, ix.index->reader, ix.index->entries_start, DWARF_NO_END);
  c.datarel_base = ix.index->datarel_base;
  uint64_t v;
  ASSERT_EQ(dwarf_cursor_encoded(&c, 0x3B, &v), 0);
  EXPECT_EQ(static_cast<uint32_t>(v) + ix.index->table_bias, 0x1000u + 0x2000u + 0x10u);
  }
}

TEST(EhFrameHdr, RowsBeyondTheReaderEndTheSearch) {
  HdrTable t(1, 0x3B, 0xFFFFFFFFu);
  Index ix(t.b, 0x2000, 0x24, CFI_KIND_EH_FRAME_HDR, 0x1000, 0x1000);
  ASSERT_NE(ix.index, nullptr);
  EXPECT_EQ(ix.find(0x3010), "none");
  EXPECT_EQ(ix.find(0xFFFFFFF0u), "none");
  // A count few enough to copy that still outruns the reader: nothing is
  // copied, and the search through the reader ends at its first probe past
  // the reader's end, as it always has.
  HdrTable few(1, 0x3B, 100);
  Index cut(few.b, 0x2000, 0x24, CFI_KIND_EH_FRAME_HDR, 0x1000, 0x1000);
  ASSERT_NE(cut.index, nullptr);
  EXPECT_EQ(cut.find(0x3010), "none");
  EXPECT_EQ(cut.index->kept_rows, nullptr);
  EXPECT_EQ(cut.find(0xFFFFFFF0u), "none");
}

TEST(CieCache, StaysBalancedAndFindsEveryKey) {
  std::vector<cie_record> records(1000);
  cie_record* root = nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    // Ascending keys are the worst case for an unbalanced tree.
    records[i].offset = static_cast<uint32_t>(i * 8);
    cie_cache_insert(&root, &records[i]);
  }
  cie_record* descending = nullptr;
  std::vector<cie_record> more(1000);
  for (size_t i = 0; i < more.size(); ++i) {
    more[i].offset = 0xFFFFFFFFu - static_cast<uint32_t>(i);
    cie_cache_insert(&descending, &more[i]);
  }
  for (cie_record* r : {root, descending}) {
    EXPECT_FALSE(r->is_red);
    // Red-black: no red node has a red child, equal black height on every path.
    std::function<int(const cie_record*)> black_height = [&](const cie_record* n) -> int {
      if (n == nullptr) return 1;
      if (n->is_red) {
        EXPECT_FALSE(n->left && n->left->is_red);
        EXPECT_FALSE(n->right && n->right->is_red);
      }
      if (n->left) {
        EXPECT_LT(n->left->offset, n->offset);
      }
      if (n->right) {
        EXPECT_GT(n->right->offset, n->offset);
      }
      int l = black_height(n->left);
      int rr = black_height(n->right);
      EXPECT_EQ(l, rr);
      return l + (n->is_red ? 0 : 1);
    };
    EXPECT_LE(black_height(r), 12);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(cie_cache_find(root, static_cast<uint32_t>(i * 8)), &records[i]);
    EXPECT_EQ(cie_cache_find(root, static_cast<uint32_t>(i * 8 + 1)), nullptr);
    EXPECT_EQ(cie_cache_find(descending, 0xFFFFFFFFu - static_cast<uint32_t>(i)), &more[i]);
  }
}

}  // namespace
