// The CFA program interpreter over hand-built CIE/FDE programs: a
// .debug_frame (and for the usual i386 CIE also an .eh_frame) section in a
// buffer reader, stepped with registers that point into a fake process
// memory (pattern_memory.h).
#include "dumper/unwind/dwarf_cfa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "cfi_program.h"
#include "pattern_memory.h"

namespace {


struct Step {
  int rc;
  regs_x86 regs;
  bool finished;
  std::vector<std::string> log;
};

Step step(const Program& p, uint32_t pc = kPcBegin, uint32_t kind = CFI_KIND_DEBUG_FRAME) {
  Cfi cfi(p, kind);
  log_lines capture;
  Step s;
  s.regs = frame_regs();
  s.finished = true;
  s.rc = cfi_step(cfi.index, g_mem.reader(), &s.regs, pc, &s.finished);
  s.log = log_lines::lines();
  return s;
}

// The rule row at pc, as text: "cfa=r4+4 r5=off(-8) r8=off(-4) r40=undef".
std::string row_in(cfi_index* index, uint32_t pc) {
  log_lines capture;
  fde_record* fde;
  if (cfi_search_fde(index, pc, &fde) != 0) return "no fde";
  cfa_row row;
  int rc = cfa_program_run(index, fde, pc, &row);
  fde_record_release(fde);
  if (rc != 0) return "failed " + std::to_string(rc);
  std::string text;
  char buf[64];
  switch (row.cfa.kind) {
    case CFA_RULE_REGISTER:
      snprintf(buf, sizeof(buf), "cfa=r%u+%d", static_cast<unsigned>(row.cfa.value),
               static_cast<int32_t>(row.cfa.extra));
      break;
    case CFA_RULE_EXPRESSION:
      snprintf(buf, sizeof(buf), "cfa=expr(%u)", static_cast<unsigned>(row.cfa.value));
      break;
    default:
      snprintf(buf, sizeof(buf), "cfa=none");
  }
  text = buf;
  for (uint32_t r = 0; r <= RULE_ROW_MAX_REGISTER; ++r) {
    const reg_rule* rule = rule_row_get(&row, r);
    int32_t v = static_cast<int32_t>(rule->value);
    switch (rule->kind) {
      case RULE_SAME: continue;
      case RULE_UNDEFINED: snprintf(buf, sizeof(buf), " r%u=undef", r); break;
      case RULE_OFFSET: snprintf(buf, sizeof(buf), " r%u=off(%d)", r, v); break;
      case RULE_VAL_OFFSET: snprintf(buf, sizeof(buf), " r%u=val(%d)", r, v); break;
      case RULE_REGISTER: snprintf(buf, sizeof(buf), " r%u=reg(%d)", r, v); break;
      case RULE_EXPRESSION: snprintf(buf, sizeof(buf), " r%u=expr(%d)", r, v); break;
      default: snprintf(buf, sizeof(buf), " r%u=valexpr(%d)", r, v); break;
    }
    text += buf;
  }
  rule_row_release(&row);
  return text;
}

std::string row_at(const Program& p, uint32_t pc) {
  Cfi cfi(p);
  return row_in(cfi.index, pc);
}

// Whether the index's CIE keeps its initial row (after a run).
bool keeps_initial_row(cfi_index* index) {
  fde_record* fde;
  if (cfi_search_fde(index, kPcBegin, &fde) != 0) return false;
  bool kept = fde->cie->initial_row != nullptr;
  fde_record_release(fde);
  return kept;
}

class DwarfCfaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_mem.start(); }
  static void TearDownTestSuite() { g_mem.stop(); }
};

// The usual i386 CIE before the FDE advances: the caller's eip is the word
// at esp and its esp is esp + 4; the other registers are the frame's.
TEST_F(DwarfCfaTest, UsualCieInBothFormats) {
  for (uint32_t kind : {CFI_KIND_DEBUG_FRAME, CFI_KIND_EH_FRAME}) {
    SCOPED_TRACE(kind);
    Step s = step(Program(), kPcBegin, kind);
    ASSERT_EQ(s.rc, 0);
    regs_x86 want = frame_regs();
    want.r[X86_REG_EIP] = child_word(0x100);
    want.r[X86_REG_ESP] = kEsp + 4;
    for (uint32_t i = 0; i < REGS_X86_COUNT; ++i) EXPECT_EQ(s.regs.r[i], want.r[i]) << i;
    EXPECT_FALSE(s.finished);
    EXPECT_TRUE(s.log.empty());
  }
}

TEST_F(DwarfCfaTest, NoFdeForThePc) {
  Step below = step(Program(), kPcBegin - 1);
  EXPECT_EQ(below.rc, ZV_ERR_NOT_FOUND);
  EXPECT_EQ(step(Program(), kPcBegin + kPcRange).rc, ZV_ERR_NOT_FOUND);
  EXPECT_FALSE(below.finished);
}

// advance_loc moves the location by d * code_align; a row change after it
// holds from that location on, not before.
TEST_F(DwarfCfaTest, AdvanceBoundaries) {
  Program p;
  p.fde = {ADVANCE(1), DEF_CFA_OFFSET, 8};
  EXPECT_EQ(row_at(p, kPcBegin), "cfa=r4+4 r8=off(-4)");
  EXPECT_EQ(row_at(p, kPcBegin + 1), "cfa=r4+8 r8=off(-4)");
  Step s = step(p, kPcBegin + 1);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], kEsp + 8);
  EXPECT_EQ(s.regs.r[X86_REG_EIP], child_word(0x104));

  // With code_align 4 every advance counts four bytes.
  struct {
    std::vector<uint8_t> fde;
    uint32_t delta;
  } advances[] = {
      {{ADVANCE(3), DEF_CFA_OFFSET, 8}, 12},
      {{ADV1, 0x20, DEF_CFA_OFFSET, 8}, 0x80},
      {{ADV2, 0x01, 0x01, DEF_CFA_OFFSET, 8}, 0x404},
      {{ADV4, 0x01, 0x00, 0x01, 0x00, DEF_CFA_OFFSET, 8}, 0x40004},
  };
  for (const auto& a : advances) {
    SCOPED_TRACE(a.delta);
    Program q;
    q.code_align = 4;
    q.fde = a.fde;
    EXPECT_EQ(row_at(q, kPcBegin + a.delta - 1), "cfa=r4+4 r8=off(-4)");
    EXPECT_EQ(row_at(q, kPcBegin + a.delta), "cfa=r4+8 r8=off(-4)");
  }
}

// A typical frame-pointer prologue: push ebp; mov ebp, esp.
TEST_F(DwarfCfaTest, FramePointerPrologue) {
  Program p;
  p.fde = {ADVANCE(1), DEF_CFA_OFFSET, 8, OFFSET(5), 2, ADVANCE(2), DEF_CFA_REG, 5};
  EXPECT_EQ(row_at(p, kPcBegin + 2), "cfa=r4+8 r5=off(-8) r8=off(-4)");
  EXPECT_EQ(row_at(p, kPcBegin + 3), "cfa=r5+8 r5=off(-8) r8=off(-4)");
  Step s = step(p, kPcBegin + 0x50);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], kEbp + 8);
  EXPECT_EQ(s.regs.r[X86_REG_EIP], child_word(0x204));
  EXPECT_EQ(s.regs.r[X86_REG_EBP], child_word(0x200));
}

// remember/restore saves the whole row, CFA included, and nests.
TEST_F(DwarfCfaTest, RememberRestore) {
  Program p;
  p.fde = {ADVANCE(1), REMEMBER, DEF_CFA, 5, 16, OFFSET(3), 3, ADVANCE(1), RESTORE_STATE};
  EXPECT_EQ(row_at(p, kPcBegin + 1), "cfa=r5+16 r3=off(-12) r8=off(-4)");
  EXPECT_EQ(row_at(p, kPcBegin + 2), "cfa=r4+4 r8=off(-4)");

  // Deeper than the inline slots: every level comes back in order.
  Program deep;
  for (int level = 1; level <= 7; ++level) {
    deep.fde.insert(deep.fde.end(), {REMEMBER, DEF_CFA_OFFSET, static_cast<uint8_t>(4 * level + 4),
                                     OFFSET(1), static_cast<uint8_t>(level)});
  }
  deep.fde.push_back(ADVANCE(1));
  for (int level = 1; level <= 7; ++level) {
    deep.fde.insert(deep.fde.end(), {RESTORE_STATE, ADVANCE(1)});
  }
  EXPECT_EQ(row_at(deep, kPcBegin), "cfa=r4+32 r1=off(-28) r8=off(-4)");
  for (int undone = 1; undone <= 7; ++undone) {
    SCOPED_TRACE(undone);
    int level = 7 - undone;
    std::string want = "cfa=r4+" + std::to_string(4 * level + 4);
    if (level > 0) want += " r1=off(" + std::to_string(-4 * level) + ")";
    want += " r8=off(-4)";
    EXPECT_EQ(row_at(deep, kPcBegin + undone), want);
  }

  // An unfinished remember is released with the step.
  Program open;
  open.fde = {REMEMBER, REMEMBER, REMEMBER, REMEMBER, REMEMBER, REMEMBER, DEF_CFA_OFFSET, 12};
  EXPECT_EQ(row_at(open, kPcBegin), "cfa=r4+12 r8=off(-4)");
}

// The nesting stops at CFA_REMEMBER_MAX: one level more fails the program
// instead of allocating a row per remember for as long as the input lasts.
TEST_F(DwarfCfaTest, RememberDepthIsBounded) {
  Program at_limit;
  at_limit.fde.assign(CFA_REMEMBER_MAX, REMEMBER);
  at_limit.fde.insert(at_limit.fde.end(), {DEF_CFA_OFFSET, 12});
  EXPECT_EQ(row_at(at_limit, kPcBegin), "cfa=r4+12 r8=off(-4)");

  Program over = at_limit;
  over.fde.insert(over.fde.begin(), REMEMBER);
  // The program keeps the cause of its end; the step reports no row.
  EXPECT_EQ(row_at(over, kPcBegin), "failed " + std::to_string(ZV_ERR_RANGE));
  EXPECT_EQ(step(over).rc, ZV_ERR_NOT_FOUND);

  // Restores make room again: pairs never reach the depth.
  Program pairs;
  for (int i = 0; i < 10 * CFA_REMEMBER_MAX; ++i) pairs.fde.insert(pairs.fde.end(), {REMEMBER, RESTORE_STATE});
  pairs.fde.insert(pairs.fde.end(), {DEF_CFA_OFFSET, 12});
  EXPECT_EQ(row_at(pairs, kPcBegin), "cfa=r4+12 r8=off(-4)");

  // A flat run of a million remembers ends at the bound, quickly.
  Program flat;
  flat.fde.assign(1 << 20, REMEMBER);
  EXPECT_EQ(step(flat).rc, ZV_ERR_NOT_FOUND);
}

// A row with a register table (more high registers than the inline store
// holds) is saved at most CFA_TABLE_SAVES_MAX times per program.
TEST_F(DwarfCfaTest, TableRowSavesAreBounded) {
  std::vector<uint8_t> table_rules;
  for (uint8_t r = 0; r <= RULE_ROW_SPARSE_INLINE; ++r) {
    table_rules.insert(table_rules.end(), {UNDEFINED, 0x80, static_cast<uint8_t>(r + 1)});  // register 128 * (r + 1)
  }
  Program at_limit;
  at_limit.fde = table_rules;
  for (int i = 0; i < CFA_TABLE_SAVES_MAX; ++i) at_limit.fde.insert(at_limit.fde.end(), {REMEMBER, RESTORE_STATE});
  at_limit.fde.insert(at_limit.fde.end(), {DEF_CFA_OFFSET, 12});
  EXPECT_EQ(step(at_limit).rc, 0);

  Program over = at_limit;
  over.fde.insert(over.fde.end() - 2, {REMEMBER, RESTORE_STATE});
  EXPECT_EQ(step(over).rc, ZV_ERR_NOT_FOUND);

  // Without a table the pairs are cheap and not counted.
  Program plain;
  for (int i = 0; i < 4 * CFA_TABLE_SAVES_MAX; ++i) plain.fde.insert(plain.fde.end(), {REMEMBER, RESTORE_STATE});
  EXPECT_EQ(step(plain).rc, 0);
}

TEST_F(DwarfCfaTest, RestoreWithoutRememberWarnsAndChangesNothing) {
  Program p;
  p.fde = {DEF_CFA_OFFSET, 12, RESTORE_STATE};
  Step s = step(p);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], kEsp + 12);
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0], "DWARF: attempt to restore without remember");
  EXPECT_EQ(row_at(p, kPcBegin), "cfa=r4+12 r8=off(-4)");
}

// DW_CFA_restore goes back to the rule the CIE's instructions left, and
// the CIE's row is not changed by the FDE's instructions.
TEST_F(DwarfCfaTest, RestoreGoesBackToTheCieRules) {
  Program p;
  p.cie = {DEF_CFA, 4, 4, OFFSET(8), 1, OFFSET(5), 2, OFFSET_EXT, 40, 1};
  p.fde = {OFFSET_EXT, 5, 5, OFFSET(6), 3, UNDEFINED, 40, ADVANCE(1), RESTORE(5), RESTORE(6),
           RESTORE_EXT, 40, ADVANCE(1), DEF_CFA_OFFSET, 8, RESTORE(4)};
  EXPECT_EQ(row_at(p, kPcBegin), "cfa=r4+4 r5=off(-20) r6=off(-12) r8=off(-4) r40=undef");
  EXPECT_EQ(row_at(p, kPcBegin + 1), "cfa=r4+4 r5=off(-8) r8=off(-4) r40=off(-4)");
  // DW_CFA_restore touches a register's rule, never the CFA's.
  EXPECT_EQ(row_at(p, kPcBegin + 2), "cfa=r4+8 r5=off(-8) r8=off(-4) r40=off(-4)");
}

TEST_F(DwarfCfaTest, SetLocBackwardsWarnsAndStillMoves) {
  Program p;
  uint32_t back = kPcBegin + 4;
  p.fde = {ADVANCE(0x10), SET_LOC, static_cast<uint8_t>(back), static_cast<uint8_t>(back >> 8), 0, 0,
           DEF_CFA_OFFSET, 8};
  Step s = step(p, kPcBegin + 0x10);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], kEsp + 8);
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0], "DWARF: PC is moving backwards");
  // Forwards is silent; below the new location the earlier row holds.
  Program fwd;
  uint32_t ahead = kPcBegin + 0x20;
  fwd.fde = {SET_LOC, static_cast<uint8_t>(ahead), static_cast<uint8_t>(ahead >> 8), 0, 0,
             DEF_CFA_OFFSET, 8};
  Step f = step(fwd, ahead - 1);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.regs.r[X86_REG_ESP], kEsp + 4);
  EXPECT_TRUE(f.log.empty());
  EXPECT_EQ(row_at(fwd, ahead), "cfa=r4+8 r8=off(-4)");
}

// The three failures of the row: a CFA change without a register CFA
// (program failure), a CFA register above 15, no CFA at all.
TEST_F(DwarfCfaTest, CfaFailures) {
  struct {
    const char* name;
    std::vector<uint8_t> cie, fde;
    int rc;
  } cases[] = {
      {"def_cfa_offset first", {OFFSET(8), 1}, {DEF_CFA_OFFSET, 8}, ZV_ERR_NOT_FOUND},
      {"def_cfa_register first", {OFFSET(8), 1}, {DEF_CFA_REG, 5}, ZV_ERR_NOT_FOUND},
      {"def_cfa_offset_sf first", {OFFSET(8), 1}, {DEF_CFA_OFFSET_SF, 0x7E}, ZV_ERR_NOT_FOUND},
      {"offset of an expression CFA", {DEF_CFA_EXPR, 2, 0x74, 4}, {DEF_CFA_OFFSET, 8},
       ZV_ERR_NOT_FOUND},
      {"CFA register 16", {DEF_CFA, 16, 4, OFFSET(8), 1}, {}, ZV_ERR_RANGE},
      {"CFA register 65535 is checked late", {DEF_CFA, 0xFF, 0xFF, 0x03, 4}, {}, ZV_ERR_RANGE},
      {"CFA register changed to 16", {DEF_CFA, 4, 4, OFFSET(8), 1}, {DEF_CFA_REG, 16}, ZV_ERR_RANGE},
      {"no CFA rule", {OFFSET(8), 1}, {}, ZV_ERR_UNSUPPORTED},
      {"empty programs", {}, {}, ZV_ERR_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.cie = c.cie;
    p.fde = c.fde;
    Step s = step(p);
    EXPECT_EQ(s.rc, c.rc);
    EXPECT_FALSE(s.finished);
  }
}

TEST_F(DwarfCfaTest, InvalidAndUnreadableInstructionsFailTheProgram) {
  for (int op = 0x17; op <= 0x3F; ++op) {
    if (op == ARGS_SIZE || op == NEG_OFFSET_EXT) continue;
    SCOPED_TRACE(op);
    Program p;
    p.fde = {static_cast<uint8_t>(op)};
    EXPECT_EQ(step(p).rc, ZV_ERR_NOT_FOUND);
  }
  // Register numbers up to 65534 are kept; 65535 fails.
  Program high;
  high.fde = {OFFSET_EXT, 0xFE, 0xFF, 0x03, 2};
  EXPECT_EQ(step(high).rc, 0);
  EXPECT_EQ(row_at(high, kPcBegin), "cfa=r4+4 r8=off(-4) r65534=off(-8)");
  for (uint8_t op : {OFFSET_EXT, UNDEFINED, SAME_VALUE, REGISTER, RESTORE_EXT, VAL_OFFSET}) {
    SCOPED_TRACE(int(op));
    Program p;
    p.fde = {op, 0xFF, 0xFF, 0x03, 1};
    EXPECT_EQ(step(p).rc, ZV_ERR_NOT_FOUND);
  }
  // A block whose length would carry the cursor past 2^32 (and wrap it
  // back into the program) fails instead of looping.
  Program wrap;
  wrap.fde = {EXPRESSION, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(step(wrap).rc, ZV_ERR_NOT_FOUND);
  Program wrap_cfa;
  wrap_cfa.fde = {DEF_CFA_EXPR, 0xFC, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(step(wrap_cfa).rc, ZV_ERR_NOT_FOUND);
}

// The FDE is the last entry of the reader: an operand that runs past the
// data cannot be read and fails the program.
TEST_F(DwarfCfaTest, OperandCutByTheEndOfTheData) {
  for (const std::vector<uint8_t>& fde : std::vector<std::vector<uint8_t>>{
           {DEF_CFA_OFFSET, 0x88}, {SET_LOC, 0x10, 0x10}, {ADV2, 1}, {OFFSET_EXT_SF, 5}}) {
    Program p;
    p.fde = fde;
    EXPECT_EQ(step(p).rc, ZV_ERR_NOT_FOUND) << int(fde[0]);
  }
  // A block is skipped unread; its expression fails only when evaluated.
  Program block;
  block.fde = {DEF_CFA_EXPR, 4, 0x74};
  EXPECT_EQ(step(block).rc, ZV_ERR_MISSING);
}

TEST_F(DwarfCfaTest, FdeWithoutInstructionsGivesTheCieRow) {
  Program p;
  p.cie = {DEF_CFA, 5, 8, OFFSET(5), 2, OFFSET(8), 1};
  EXPECT_EQ(row_at(p, kPcBegin + 0x40), "cfa=r5+8 r5=off(-8) r8=off(-4)");
  Step s = step(p, kPcBegin + 0x40);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], kEbp + 8);
  EXPECT_EQ(s.regs.r[X86_REG_EBP], child_word(0x200));
  EXPECT_EQ(s.regs.r[X86_REG_EIP], child_word(0x204));
}

// An undefined return-address rule ends the walk: eip 0 and finished. An
// undefined rule elsewhere leaves its register alone.
TEST_F(DwarfCfaTest, UndefinedReturnAddressFinishes) {
  Program p;
  p.fde = {UNDEFINED, 8, UNDEFINED, 3};
  Step s = step(p);
  ASSERT_EQ(s.rc, 0);
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.regs.r[X86_REG_EIP], 0u);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], kEsp + 4);
  EXPECT_EQ(s.regs.r[X86_REG_EBX], frame_regs().r[X86_REG_EBX]);

  // A return address that comes out as 0 finishes the same way.
  Program zero;
  zero.cie = {DEF_CFA, 0, 4, VAL_OFFSET, 8, 0};  // CFA = eax + 4; eip = CFA
  regs_x86 regs = frame_regs();
  regs.r[X86_REG_EAX] = 0xFFFFFFFCu;
  Cfi cfi(zero);
  bool finished = false;
  ASSERT_EQ(cfi_step(cfi.index, g_mem.reader(), &regs, kPcBegin, &finished), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(regs.r[X86_REG_EIP], 0u);

  // With another return-address register, its own rule decides.
  Program ra3;
  ra3.ra = 3;
  ra3.cie = {DEF_CFA, 4, 4, OFFSET(3), 1};
  Step r = step(ra3);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.regs.r[X86_REG_EIP], child_word(0x100));
  EXPECT_EQ(r.regs.r[X86_REG_EBX], child_word(0x100));
}

// The register rule kinds, each read from the frame's registers as they
// were on entry (a swap of eax and ecx shows the snapshot).
TEST_F(DwarfCfaTest, RuleKinds) {
  Program p;
  p.fde = {
      OFFSET_EXT, 5, 2,                  // ebp at CFA - 8
      OFFSET_EXT_SF, 6, 0x03,            // esi at CFA - 12
      VAL_OFFSET, 7, 3,                  // edi = CFA - 12
      VAL_OFFSET_SF, 2, 0x7F,            // edx = CFA + 4
      REGISTER, 0, 1, REGISTER, 1, 0,    // eax and ecx swap
      NEG_OFFSET_EXT, 3, 2,              // ebx at CFA + 8
      ARGS_SIZE, 0x10,                   // ignored
      SAME_VALUE, 9,
  };
  Step s = step(p);
  ASSERT_EQ(s.rc, 0);
  const uint32_t cfa = kEsp + 4;
  regs_x86 in = frame_regs();
  EXPECT_EQ(s.regs.r[X86_REG_EBP], child_word(0x104 - 8));
  EXPECT_EQ(s.regs.r[X86_REG_ESI], child_word(0x104 - 12));
  EXPECT_EQ(s.regs.r[X86_REG_EDI], cfa - 12);
  EXPECT_EQ(s.regs.r[X86_REG_EDX], cfa + 4);
  EXPECT_EQ(s.regs.r[X86_REG_EAX], in.r[X86_REG_ECX]);
  EXPECT_EQ(s.regs.r[X86_REG_ECX], in.r[X86_REG_EAX]);
  EXPECT_EQ(s.regs.r[X86_REG_EBX], child_word(0x104 + 8));
  EXPECT_EQ(s.regs.r[9], in.r[9]);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], cfa);

  // A register rule whose source is above 15.
  Program bad;
  bad.fde = {REGISTER, 3, 16};
  EXPECT_EQ(step(bad).rc, ZV_ERR_RANGE);

  // Rules of registers 16 and up are kept but never applied.
  Program high;
  high.fde = {UNDEFINED, 16, OFFSET_EXT, 20, 1, REGISTER, 30, 3};
  Step h = step(high);
  ASSERT_EQ(h.rc, 0);
  EXPECT_EQ(h.regs.r[16], in.r[16]);
}

// DW_CFA_def_cfa_sf and DW_CFA_def_cfa_offset_sf scale by data_align.
TEST_F(DwarfCfaTest, FactoredCfa) {
  Program p;
  p.cie = {DEF_CFA_SF, 4, 0x7E, OFFSET(8), 1};  // esp + (-2 * -4)
  EXPECT_EQ(row_at(p, kPcBegin), "cfa=r4+8 r8=off(-4)");
  p.fde = {DEF_CFA_OFFSET_SF, 0x7D};  // -3 * -4
  EXPECT_EQ(row_at(p, kPcBegin), "cfa=r4+12 r8=off(-4)");
  Step s = step(p);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], kEsp + 12);
  EXPECT_EQ(s.regs.r[X86_REG_EIP], child_word(0x108));
}

// The edge case as it usually appears: DW_CFA_offset_extended r5, 2 with
// data_align -4 puts ebp at CFA - 8.
TEST_F(DwarfCfaTest, OffsetExtendedWithNegativeDataAlign) {
  Program p;
  p.fde = {OFFSET_EXT, 5, 2};
  EXPECT_EQ(row_at(p, kPcBegin), "cfa=r4+4 r5=off(-8) r8=off(-4)");
  Step s = step(p);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.regs.r[X86_REG_EBP], child_word(0x104 - 8));
}

// Expressions: as the CFA (empty initial stack), as a saved location and
// as a value (the CFA pushed first).
TEST_F(DwarfCfaTest, ExpressionRules) {
  Program p;
  p.cie = {DEF_CFA_EXPR, 2, 0x74, 0x10, OFFSET(8), 1};  // CFA = esp + 16
  p.fde = {EXPRESSION, 5, 2, 0x38, 0x1C,                  // ebp at CFA - 8
           VAL_EXPRESSION, 6, 2, 0x38, 0x1C,              // esi = CFA - 8
           VAL_EXPRESSION, 7, 1, 0x9F};                   // unsupported: fails when applied
  Step s = step(p);
  EXPECT_EQ(s.rc, ZV_ERR_UNSUPPORTED);
  // Registers before the failing one keep what they got.
  EXPECT_EQ(s.regs.r[X86_REG_EBP], child_word(0x110 - 8));
  EXPECT_EQ(s.regs.r[X86_REG_ESI], kEsp + 16 - 8);

  p.fde.resize(10);
  s = step(p);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.regs.r[X86_REG_ESP], kEsp + 16);
  EXPECT_EQ(s.regs.r[X86_REG_EIP], child_word(0x10C));

  // lit8 minus as the CFA's own expression has nothing to subtract from.
  Program cfa_minus;
  cfa_minus.cie = {DEF_CFA_EXPR, 2, 0x38, 0x1C, OFFSET(8), 1};
  EXPECT_EQ(step(cfa_minus).rc, ZV_ERR_MISSING);

  // An expression location that cannot be read.
  Program unreadable;
  unreadable.fde = {EXPRESSION, 5, 1, 0x30};  // ebp at address 0
  EXPECT_EQ(step(unreadable).rc, ZV_ERR_MISSING);
}

TEST_F(DwarfCfaTest, MemoryReadFailure) {
  Program p;
  p.cie = {DEF_CFA, 4, 0x80, 0x20, OFFSET(8), 1};  // CFA past the readable page
  Step s = step(p);
  EXPECT_EQ(s.rc, ZV_ERR_MISSING);
  EXPECT_FALSE(s.finished);
}

TEST_F(DwarfCfaTest, Names) {
  EXPECT_STREQ(dwarf_cfa_name(0x0C), "DW_CFA_def_cfa");
  EXPECT_STREQ(dwarf_cfa_name(0x85), "DW_CFA_offset");
  EXPECT_STREQ(dwarf_cfa_name(0x41), "DW_CFA_advance_loc");
  EXPECT_STREQ(dwarf_cfa_name(0xC3), "DW_CFA_restore");
  EXPECT_STREQ(dwarf_cfa_name(0x2F), "DW_CFA_GNU_negative_offset_extended");
  EXPECT_EQ(dwarf_cfa_name(0x17), nullptr);
  EXPECT_EQ(dwarf_cfa_name(0x3F), nullptr);
}

// The CIE's row is kept after the first program of an index; later
// programs start from it and must give what a fresh index gives, their
// remember/restore and DW_CFA_restore included.
TEST_F(DwarfCfaTest, KeptCieRowGivesWhatAFreshRunGives) {
  Program p;
  p.cie = {DEF_CFA, 4, 4, OFFSET(8), 1, OFFSET(5), 2, OFFSET_EXT, 40, 1, SAME_VALUE, 3,
           VAL_EXPRESSION, 6, 2, 0x75, 0x08, NOP};
  p.fde = {ADVANCE(1), REMEMBER, DEF_CFA, 5, 16, OFFSET(3), 3, RESTORE(5), ADVANCE(1),
           RESTORE_STATE, ADVANCE(1), OFFSET(5), 4, RESTORE_EXT, 40, ADVANCE(1), RESTORE(5)};
  Cfi shared(p);
  for (int round = 0; round < 2; ++round) {
    for (uint32_t d = 0; d <= 5; ++d) {
      SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(d));
      EXPECT_EQ(row_in(shared.index, kPcBegin + d), row_at(p, kPcBegin + d));
    }
    EXPECT_TRUE(keeps_initial_row(shared.index));
  }
  EXPECT_EQ(row_in(shared.index, kPcBegin + 1),
            "cfa=r5+16 r3=off(-12) r5=off(-8) r6=valexpr(2) r8=off(-4) r40=off(-4)");
  EXPECT_EQ(row_in(shared.index, kPcBegin + 2),
            "cfa=r4+4 r5=off(-8) r6=valexpr(2) r8=off(-4) r40=off(-4)");
  // Stepping twice through the same index moves the registers the same way.
  Step fresh = step(p, kPcBegin + 3);
  ASSERT_EQ(fresh.rc, 0);
  for (int round = 0; round < 2; ++round) {
    regs_x86 regs = frame_regs();
    bool finished = true;
    ASSERT_EQ(cfi_step(shared.index, g_mem.reader(), &regs, kPcBegin + 3, &finished), 0);
    for (uint32_t i = 0; i < REGS_X86_COUNT; ++i) EXPECT_EQ(regs.r[i], fresh.regs.r[i]) << i;
  }
}

// A CIE whose row hangs on the location, or that leaves a remembered state
// or warns, runs again for every program; so does one with a register table.
TEST_F(DwarfCfaTest, CieRowsThatMayDifferAreNotKept) {
  struct Case {
    const char* what;
    std::vector<uint8_t> cie;
    std::vector<uint8_t> fde;
    size_t warnings;  // per run
  };
  std::vector<uint8_t> many_high = kUsualCie;
  for (uint8_t r = 20; r < 30; ++r) many_high.insert(many_high.end(), {UNDEFINED, r});
  const std::vector<Case> cases = {
      {"advance", {DEF_CFA, 4, 4, OFFSET(8), 1, ADVANCE(2), DEF_CFA_OFFSET, 8}, {}, 0},
      {"remember", {DEF_CFA, 4, 4, OFFSET(8), 1, REMEMBER, DEF_CFA_OFFSET, 8},
       {ADVANCE(1), RESTORE_STATE}, 0},
      {"restore_state", {DEF_CFA, 4, 4, OFFSET(8), 1, RESTORE_STATE}, {}, 1},
      {"table", many_high, {ADVANCE(1), RESTORE_EXT, 25}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    p.cie = c.cie;
    p.fde = c.fde;
    Cfi shared(p);
    for (uint32_t d = 0; d <= 3; ++d) {
      SCOPED_TRACE(d);
      EXPECT_EQ(row_in(shared.index, kPcBegin + d), row_at(p, kPcBegin + d));
      EXPECT_FALSE(keeps_initial_row(shared.index));
      log_lines capture;
      regs_x86 regs = frame_regs();
      bool finished;
      cfi_step(shared.index, g_mem.reader(), &regs, kPcBegin + d, &finished);
      EXPECT_EQ(log_lines::lines().size(), c.warnings);
    }
  }
}

// A step keeps its row for the pc (cfa_row_cache.h): stepped again, each
// of two indices that are open together gives its own caller at the same
// pc, and the same caller as its first step did.
TEST_F(DwarfCfaTest, RowsKeptForOnePcStayWithTheirIndex) {
  Program esp_frame;  // the usual CIE: cfa esp+4
  Program ebp_frame;
  ebp_frame.fde = {DEF_CFA, 5, 8};  // cfa ebp+8
  const Step want_esp = step(esp_frame);
  const Step want_ebp = step(ebp_frame);
  ASSERT_EQ(want_esp.rc, 0);
  ASSERT_EQ(want_ebp.rc, 0);
  ASSERT_NE(want_esp.regs.r[X86_REG_ESP], want_ebp.regs.r[X86_REG_ESP]);
  Cfi a(esp_frame);
  Cfi b(ebp_frame);
  for (int round = 0; round < 3; ++round) {
    for (Cfi* cfi : {&a, &b}) {
      regs_x86 regs = frame_regs();
      bool finished = true;
      ASSERT_EQ(cfi_step(cfi->index, g_mem.reader(), &regs, kPcBegin, &finished), 0);
      const Step& want = cfi == &a ? want_esp : want_ebp;
      for (uint32_t i = 0; i < REGS_X86_COUNT; ++i) {
        EXPECT_EQ(regs.r[i], want.regs.r[i]) << "round " << round << " register " << i;
      }
    }
  }
}

}  // namespace
