// Every field of call-frame data is read within the thing it belongs to:
// a CIE's fields within the CIE, its augmentation within the augmentation
// data, an FDE's fields within the FDE, a CFA program within its entry, an
// expression within its end. Each fixture keeps readable bytes right after
// the bound, so a read that ignored the bound would succeed and the test
// would see it. Also: the window makes one reader call per 64 bytes, and a
// failed program keeps its cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfi_program.h"
#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/unwind/dwarf_cfa.h"
#include "dumper/cfi/dwarf_cursor.h"
#include "dumper/unwind/dwarf_op.h"
#include "tests/dumper/cfi/cfi_bytes.h"

namespace {

// A reader that counts the calls it passes on.
struct counting_state {
  mem_reader* inner;
  uint32_t calls;
};

uint32_t counting_read(void* state, target_addr offset, void* dst, uint32_t len) {
  counting_state* s = static_cast<counting_state*>(state);
  s->calls++;
  return mem_reader_read(s->inner, offset, dst, len);
}

void counting_destroy(mem_reader* reader) { reader->state = nullptr; }

const mem_reader_ops counting_ops = {counting_destroy, counting_read};

// A .debug_frame section laid out FDE first, then its CIE, then `tail`:
// what follows each entry is readable, and nothing before the FDE is.
struct Layout {
  std::vector<uint8_t> cie;  // after the CIE id: version, augmentation, ... instructions
  std::vector<uint8_t> fde;  // after the address range: augmentation data, instructions
  int cie_length_delta = 0;  // added to the CIE's true length
  int fde_length_delta = 0;
  std::vector<uint8_t> tail = std::vector<uint8_t>(16, 0x01);
};

const uint32_t kPc = 0x4000;

// version 1, no augmentation, code_align 1, data_align -4, ra 8.
std::vector<uint8_t> plain_cie(const std::vector<uint8_t>& instructions) {
  std::vector<uint8_t> cie = {1, 0, 1, 0x7C, 8};
  for (uint8_t byte : instructions) cie.push_back(byte);
  return cie;
}

struct Section {
  explicit Section(const Layout& l) {
    const uint32_t fde_length = static_cast<uint32_t>(4 + 8 + l.fde.size() + l.fde_length_delta);
    const uint32_t cie_offset = static_cast<uint32_t>(4 + 4 + 8 + l.fde.size());
    b.u32(fde_length).u32(cie_offset).u32(kPc).u32(0x100).raw(l.fde.data(), l.fde.size());
    b.u32(static_cast<uint32_t>(4 + l.cie.size() + l.cie_length_delta)).u32(0xFFFFFFFFu);
    b.raw(l.cie.data(), l.cie.size()).raw(l.tail.data(), l.tail.size());
    reader = b.reader();
    index = cfi_index_create(reader, 0, 0, 0, static_cast<uint32_t>(b.pos()),
                             CFI_KIND_DEBUG_FRAME);
  }
  ~Section() {
    cfi_index_release(index);
    cfi_bytes_free(reader);
  }
  // The FDE at offset 0 if it parses and covers kPc, else null.
  fde_record* fde() {
    uint32_t offset = 0;
    fde_record* f = nullptr;
    EXPECT_EQ(cfi_parse_fde_entry(index, &offset, kPc, &f), 0);
    return f;
  }
  // cfa_program_run's code at kPc; "no fde" as -1.
  int program() {
    fde_record* f = fde();
    if (f == nullptr) return -1;
    cfa_row row;
    int rc = cfa_program_run(index, f, kPc, &row);
    rule_row_release(&row);
    fde_record_release(f);
    return rc;
  }
  int step() {
    regs_x86 regs = frame_regs();
    bool finished;
    return cfi_step(index, g_mem.reader(), &regs, kPc, &finished);
  }
  cfi_bytes b;
  mem_reader* reader;
  cfi_index* index;
};

TEST(DwarfCursor, ReadsStopAtTheEndWhateverTheReaderHolds) {
  cfi_bytes b;
  b.u8(0x80).u8(0x80).u8(0x01).u32(0x11223344u);
  mem_reader* reader = b.reader();
  dwarf_cursor c;
  uint64_t u;
  int64_t s;
  uint8_t byte;
  uint32_t word;
  dwarf_cursor_init(&c, reader, 0, 2);  // the LEB128's last byte is past the end
  EXPECT_EQ(dwarf_cursor_uleb128(&c, &u), ZV_ERR_MISSING);
  EXPECT_EQ(dwarf_cursor_sleb128(&c, &s), ZV_ERR_MISSING);
  EXPECT_EQ(c.offset, 0u);
  EXPECT_EQ(dwarf_cursor_skip(&c, 3), ZV_ERR_MISSING);
  EXPECT_EQ(c.offset, 0u);
  ASSERT_EQ(dwarf_cursor_skip(&c, 2), 0);
  EXPECT_EQ(dwarf_cursor_read(&c, &byte, 1), ZV_ERR_MISSING);
  dwarf_cursor_seek(&c, 0, 3);
  ASSERT_EQ(dwarf_cursor_uleb128(&c, &u), 0);
  EXPECT_EQ(u, 0x4000u);
  dwarf_cursor_seek(&c, 3, 6);  // a word cut by the end; the pointer decoder too
  EXPECT_EQ(dwarf_cursor_read(&c, &word, 4), ZV_ERR_MISSING);
  EXPECT_EQ(dwarf_cursor_encoded(&c, DW_EH_PE_udata4, &u), ZV_ERR_MISSING);
  EXPECT_EQ(c.offset, 3u);
  dwarf_cursor_seek(&c, 3, 7);
  ASSERT_EQ(dwarf_cursor_encoded(&c, DW_EH_PE_udata4, &u), 0);
  EXPECT_EQ(u, 0x11223344u);
  dwarf_cursor_seek(&c, 5, 4);  // an end below the offset allows nothing
  EXPECT_EQ(dwarf_cursor_read(&c, &byte, 1), ZV_ERR_MISSING);
  cfi_bytes_free(reader);
}

TEST(DwarfCursor, OneReaderCallPerWindow) {
  cfi_bytes b;
  for (int i = 0; i < 200; ++i) b.u8(static_cast<uint8_t>(i));
  mem_reader* inner = b.reader();
  counting_state state = {inner, 0};
  mem_reader reader = {&state, &counting_ops};
  dwarf_cursor c;
  dwarf_cursor_init(&c, &reader, 0, 200);
  uint8_t byte;
  for (uint32_t i = 0; i < DWARF_CURSOR_WINDOW; ++i) {
    ASSERT_EQ(dwarf_cursor_read(&c, &byte, 1), 0);
    EXPECT_EQ(byte, i);
  }
  EXPECT_EQ(state.calls, 1u);
  ASSERT_EQ(dwarf_cursor_read(&c, &byte, 1), 0);
  EXPECT_EQ(state.calls, 2u);
  dwarf_cursor_seek(&c, DWARF_CURSOR_WINDOW + 10, 200);  // inside the window: no call
  ASSERT_EQ(dwarf_cursor_read(&c, &byte, 1), 0);
  EXPECT_EQ(byte, DWARF_CURSOR_WINDOW + 10);
  EXPECT_EQ(state.calls, 2u);
  // Where the region ends inside a window, the plain read decides.
  dwarf_cursor_seek(&c, 198, 0xFFFFFFFFu);
  uint32_t word;
  EXPECT_EQ(dwarf_cursor_read(&c, &word, 4), ZV_ERR_MISSING);
  uint16_t half;
  ASSERT_EQ(dwarf_cursor_read(&c, &half, 2), 0);
  EXPECT_EQ(half, 198 | (199 << 8));
  cfi_bytes_free(inner);
}

// A long CFA program costs one reader call per 64 bytes of instructions,
// the CIE's and the FDE's together.
TEST(DwarfCfaBounds, ProgramIsReadOneWindowAtATime) {
  Program p;
  p.fde.assign(300, NOP);
  Cfi cfi(p);
  counting_state state = {cfi.reader, 0};
  mem_reader counted = {&state, &counting_ops};
  cfi.index->reader = &counted;
  fde_record* fde;
  ASSERT_EQ(cfi_search_fde(cfi.index, kPcBegin, &fde), 0);
  state.calls = 0;
  cfa_row row;
  ASSERT_EQ(cfa_program_run(cfi.index, fde, kPcBegin, &row), 0);
  const uint32_t span = static_cast<uint32_t>(fde->fde_end - fde->cie->instructions_start);
  EXPECT_EQ(state.calls, (span + DWARF_CURSOR_WINDOW - 1) / DWARF_CURSOR_WINDOW);
  rule_row_release(&row);
  fde_record_release(fde);
  cfi.index->reader = cfi.reader;
}

TEST(DwarfCfaBounds, CieFieldsStayInsideTheCie) {
  const std::vector<uint8_t> cfa = {DEF_CFA, 4, 4, OFFSET(8), 1};
  std::vector<uint8_t> zr = {1, 'z', 'R', 0, 1, 0x7C, 8, 1, DW_EH_PE_udata4};
  for (uint8_t byte : cfa) zr.push_back(byte);
  struct Case {
    const char* what;
    std::vector<uint8_t> cie;
    int cie_length_delta;
    bool usable;
  } cases[] = {
      {"plain", plain_cie(cfa), 0, true},
      {"zR", zr, 0, true},
      {"augmentation data past the CIE's end", [&] {
         std::vector<uint8_t> c = zr;
         c[7] = 1 + static_cast<uint8_t>(cfa.size()) + 1;
         return c;
       }(), 0, false},
      {"augmentation data ending at the CIE's end", [&] {
         std::vector<uint8_t> c = zr;
         c[7] = 1 + static_cast<uint8_t>(cfa.size());
         return c;
       }(), 0, true},
      {"R without its byte in the data", [&] {
         std::vector<uint8_t> c = zr;
         c[7] = 0;
         return c;
       }(), 0, false},
      {"return-address register past the CIE's end", plain_cie({}), -1, false},
      {"data alignment past the CIE's end", plain_cie({}), -2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    l.cie = c.cie;
    if (c.cie[1] == 'z') l.fde = {0};  // the FDE's augmentation data length
    l.cie_length_delta = c.cie_length_delta;
    Section s(l);
    fde_record* f = s.fde();
    EXPECT_EQ(f != nullptr, c.usable);
    if (f != nullptr) fde_record_release(f);
    EXPECT_EQ(s.step() == ZV_ERR_NOT_FOUND, !c.usable);
  }
}

TEST(DwarfCfaBounds, FdeFieldsStayInsideTheFde) {
  Layout l;
  l.cie = plain_cie({DEF_CFA, 4, 4});
  {
    Section whole(l);
    fde_record* f = whole.fde();
    ASSERT_NE(f, nullptr);
    fde_record_release(f);
  }
  l.fde_length_delta = -2;  // the address range ends past the FDE
  Section cut(l);
  EXPECT_EQ(cut.fde(), nullptr);
}

// The program ends with its entry: an operand cut by the entry's end fails
// the program with ZV_ERR_MISSING, although the next bytes would complete it.
TEST(DwarfCfaBounds, ProgramsStayInsideTheirEntries) {
  struct Case {
    const char* what;
    std::vector<uint8_t> cie_instructions;
    std::vector<uint8_t> fde_instructions;
    int rc;
  } cases[] = {
      {"complete", {DEF_CFA, 4, 4}, {DEF_CFA_OFFSET, 0x08}, 0},
      {"CIE operand cut by the CIE's end", {DEF_CFA, 4}, {}, ZV_ERR_MISSING},
      {"LEB128 running past the FDE's end", {DEF_CFA, 4, 4}, {DEF_CFA_OFFSET, 0x88},
       ZV_ERR_MISSING},
      {"second operand past the FDE's end", {DEF_CFA, 4, 4}, {OFFSET_EXT, 5}, ZV_ERR_MISSING},
      {"fixed operand past the FDE's end", {DEF_CFA, 4, 4}, {ADV2, 1}, ZV_ERR_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    l.cie = plain_cie(c.cie_instructions);
    l.fde = c.fde_instructions;
    Section s(l);
    EXPECT_EQ(s.program(), c.rc);
    // The return address is the frame's eip (no rule reads memory).
    EXPECT_EQ(s.step(), c.rc == 0 ? 0 : ZV_ERR_NOT_FOUND);
  }
}

// cfa_program_run returns what ended the program; cfi_step keeps its one
// answer for a broken program.
TEST(DwarfCfaBounds, ProgramFailuresKeepTheirCause) {
  struct Case {
    const char* what;
    std::vector<uint8_t> cie;
    std::vector<uint8_t> fde;
    int rc;
  } cases[] = {
      {"invalid opcode", {DEF_CFA, 4, 4}, {0x17}, ZV_ERR_BAD_DATA},
      {"def_cfa_offset without a register CFA", {}, {DEF_CFA_OFFSET, 8}, ZV_ERR_BAD_DATA},
      {"def_cfa_register of an expression CFA", {DEF_CFA_EXPR, 1, 0x30}, {DEF_CFA_REG, 5},
       ZV_ERR_BAD_DATA},
      {"register 65535", {DEF_CFA, 4, 4}, {UNDEFINED, 0xFF, 0xFF, 0x03}, ZV_ERR_RANGE},
      {"block past 32-bit offsets", {DEF_CFA, 4, 4}, {EXPRESSION, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       ZV_ERR_RANGE},
      {"operand cut by the FDE's end", {DEF_CFA, 4, 4}, {DEF_CFA_OFFSET, 0x80}, ZV_ERR_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    l.cie = plain_cie(c.cie);
    l.fde = c.fde;
    l.tail.clear();
    Section s(l);
    EXPECT_EQ(s.program(), c.rc);
    EXPECT_EQ(s.step(), ZV_ERR_NOT_FOUND);
  }
}

// An expression's operands end with the expression, even where the reader
// has the bytes that would complete them.
TEST(DwarfOpBounds, ExpressionsEndMidOperand) {
  struct Case {
    const char* what;
    std::vector<uint8_t> expr;
    std::vector<uint8_t> after;
    uint32_t value;  // when the bytes after are taken in
  } cases[] = {
      {"const4u", {0x0C, 0x01, 0x02}, {0x03, 0x04}, 0x04030201u},
      {"constu", {0x10, 0x80}, {0x01}, 0x80},
      {"breg4 without its offset", {0x74}, {0x08}, 0x1008},
      {"const2s", {0x0B, 0xFE}, {0xFF}, 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cfi_bytes b;
    b.u8(0x96).raw(c.expr.data(), c.expr.size()).raw(c.after.data(), c.after.size());
    mem_reader* reader = b.reader();
    cfi_index* index = cfi_index_create(reader, 0, 0, 0, static_cast<uint32_t>(b.pos()),
                                        CFI_KIND_EH_FRAME);
    regs_x86 regs = {};
    regs.r[X86_REG_ESP] = 0x1000;
    const uint32_t start = 1;
    const uint32_t end = start + static_cast<uint32_t>(c.expr.size());
    uint32_t result = 0xDEADBEEFu;
    EXPECT_EQ(dwarf_eval_expression(index, g_mem.reader(), &regs, start, end, nullptr, &result), ZV_ERR_MISSING);
    EXPECT_EQ(result, 0xDEADBEEFu);
    const uint32_t longer = end + static_cast<uint32_t>(c.after.size());
    ASSERT_EQ(dwarf_eval_expression(index, g_mem.reader(), &regs, start, longer, nullptr, &result), 0);
    EXPECT_EQ(result, c.value);
    cfi_index_release(index);
    cfi_bytes_free(reader);
  }
}

}  // namespace
