// The expression evaluator over one table of cases: each is the bytes of an
// expression (placed at a non-zero offset of a buffer reader, ending at the
// buffer's end), an optional initial entry, and the expected code and
// result. Dereferences read a fake process memory (pattern_memory.h).
#include "dumper/unwind/dwarf_op.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/memory/regs_x86.h"
#include "pattern_memory.h"
#include "tests/dumper/cfi/cfi_bytes.h"

namespace {

// Lies inside the fake process memory, so cases that add 8 to it and dereference can expect
// 0xAABBCCDD. kEbp is only used for address arithmetic; no row reads memory through it.
const uint32_t kEsp = kChildMem + 0x800;
const uint32_t kEbp = 0x7000F000u;
// Leaves 16 bytes in front of the expression, which gives a backward branch somewhere to land and
// separates offsets counted from the reader from offsets counted from the expression.
const uint32_t kStart = 0x10;  // reader offset of every expression

// Gives each register a different value, 0x1000 times its number plus one, before the special ones
// are overwritten, so reading the wrong slot shows up as a wrong result.
regs_x86 frame_regs() {
  regs_x86 r;
  for (uint32_t i = 0; i < REGS_X86_COUNT; ++i) r.r[i] = 0x1000u * (i + 1);
  r.r[X86_REG_ESP] = kEsp;
  r.r[X86_REG_EBP] = kEbp;
  // The highest register number the table expects to work: breg15 with offset 0 must return this
  // value whole, while breg16 and bregx 16 must fail with ZV_ERR_BAD_DATA.
  r.r[15] = 0xF0F0F0F0u;
  return r;
}

// What one evaluation returned. When rc is not 0, value should still hold the marker that eval()
// put there.
struct Outcome {
  int rc;
  uint32_t value;
};

// Evaluates `expr` at [kStart, kStart + size); `prefix` fills [0, kStart).
Outcome eval(const std::vector<uint8_t>& expr, const uint32_t* initial,
             const std::vector<uint8_t>& prefix = {}) {
  // The prefix must not be longer than kStart, or the expression would not begin where the
  // evaluator is told to start. The 0x96 given as filler is the nop opcode.
  cfi_bytes b;
  b.raw(prefix.data(), prefix.size()).at(kStart, 0x96).raw(expr.data(), expr.size());
  mem_reader* reader = b.reader();
  // The evaluator gets its expression bytes through this index. The size passed is prefix plus
  // expression, so the bytes before kStart belong to the same data and nothing follows the
  // expression's last byte. That is why an operand cut short, such as const4u with two bytes, ends
  // in ZV_ERR_MISSING.
  cfi_index* index = cfi_index_create(reader, 0, 0, 0,
                                      static_cast<uint32_t>(b.pos()), CFI_KIND_EH_FRAME);
  regs_x86 regs = frame_regs();
  // A marker no successful row expects, so a result written by a failing evaluation can be
  // noticed.
  Outcome out = {0, 0xDEADBEEF};
  out.rc = dwarf_eval_expression(index, g_mem.reader(), &regs, kStart, kStart + static_cast<uint32_t>(expr.size()),
                                 initial, &out.value);
  // Both objects are made anew for each evaluation and must outlive the call above; the outcome
  // holds plain numbers and needs neither.
  free(index);
  cfi_bytes_free(reader);
  return out;
}

// Puts n copies of op between head and tail, for rows that probe a limit. repeat({LIT(1)}, NOP,
// 1000) is 1001 operations, and repeat({}, LIT(9), 64, {NEG}) applies neg to 64 entries.
std::vector<uint8_t> repeat(std::vector<uint8_t> head, uint8_t op, size_t n,
                            std::vector<uint8_t> tail = {}) {
  head.insert(head.end(), n, op);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Builds an opcode with a 4-byte operand, low byte first: u32le(C4U, 0x89ABCDEF) gives 0C EF CD AB
// 89.
std::vector<uint8_t> u32le(uint8_t op, uint32_t v) {
  return {op, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Appends b to its own copy of a. Rows use it to continue a u32le() sequence, which cannot be
// spliced into a braced byte list.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Opcodes used below.
enum : uint8_t {
  // The numbers are spelled out here instead of being taken from the evaluator, so the table
  // checks its decoding independently.
  ADDR = 0x03, DEREF = 0x06, C1U = 0x08, C1S = 0x09, C2U = 0x0A, C2S = 0x0B, C4U = 0x0C,
  C4S = 0x0D, C8U = 0x0E, C8S = 0x0F, CU = 0x10, CS = 0x11, DUP = 0x12, DROP = 0x13, OVER = 0x14,
  PICK = 0x15, SWAP = 0x16, ROT = 0x17, ABS = 0x19, AND = 0x1A, DIV = 0x1B, MINUS = 0x1C,
  MOD = 0x1D, MUL = 0x1E, NEG = 0x1F, NOT = 0x20, OR = 0x21, PLUS = 0x22, PLUS_UC = 0x23,
  SHL = 0x24, SHR = 0x25, SHRA = 0x26, XOR = 0x27, BRA = 0x28, EQ = 0x29, GE = 0x2A, GT = 0x2B,
  LE = 0x2C, LT = 0x2D, NE = 0x2E, SKIP = 0x2F, LIT0 = 0x30, BREG0 = 0x70, BREGX = 0x92,
  DEREF_SIZE = 0x94, NOP = 0x96,
};
// n must be 0 to 31: LIT(31) is 0x4F, and 32 would give 0x50, which is reg0.
inline uint8_t LIT(int n) { return static_cast<uint8_t>(LIT0 + n); }
// n must be 0 to 31 here too, since 0x90 is regx. The offset follows as a signed LEB128 byte: 0x70
// has its sign bit 0x40 set, so it means 0x70 - 0x80 = -16.
inline uint8_t BREG(int n) { return static_cast<uint8_t>(BREG0 + n); }

const uint32_t kCfa = 0x00C0FFEEu;
const int kNoInitial = -1;

struct Case {
  const char* name;
  std::vector<uint8_t> expr;
  // Only selects whether an entry is pushed first. The 0 is not the entry's value.
  int initial;  // kNoInitial, or 0: kCfa
  int rc;
  uint32_t value;  // checked when rc is 0
};

// Limits are tested from both sides. skip -3 jumps back over its own three bytes, and the bra loop
// returns to dup, which replaces the entry bra pops, so the depth never grows and only the
// operation bound ends either loop. An unsupported opcode as operation 1002 still gives
// ZV_ERR_RANGE, so the bound is checked before the opcode. neg, not and plus_uconst need a free
// slot even though they leave the depth unchanged, while abs works on a full stack. The initial
// entry takes one of the 64 slots.
std::vector<Case> cases() {
  const int N = kNoInitial;
  // In binary operations the top entry is the right operand: lit3, lit5, minus gives -2, and with
  // the CFA below it lit8, minus gives kCfa - 8. div is signed and truncates, but mod is unsigned,
  // so -1 mod 10 is 0xFFFFFFFF % 10 = 5. rot moves the top to third place: 1, 2, 3 becomes 3, 1, 2
  // with 2 on top. Too few entries give ZV_ERR_MISSING, but a bad pick index, or no entry left for
  // the result, gives ZV_ERR_BAD_DATA.
  return {
      // Register-relative values and dereferences.
      {"breg4 8", {BREG(4), 8}, N, 0, kEsp + 8},
      {"breg4 8 deref", {BREG(4), 8, DEREF}, N, 0, 0xAABBCCDDu},
      {"breg5 -16", {BREG(5), 0x70}, N, 0, kEbp - 16},
      {"breg15 0", {BREG(15), 0}, N, 0, 0xF0F0F0F0u},
      {"breg16 fails", {BREG(16), 0}, N, ZV_ERR_BAD_DATA, 0},
      {"breg31 fails", {BREG(31), 0}, N, ZV_ERR_BAD_DATA, 0},
      {"bregx 5 -4", {BREGX, 5, 0x7C}, N, 0, kEbp - 4},
      {"bregx 16 fails", {BREGX, 16, 0}, N, ZV_ERR_BAD_DATA, 0},
      {"reg5 unsupported", {0x55}, N, ZV_ERR_UNSUPPORTED, 0},
      {"deref word", cat(u32le(C4U, kChildMem + 0x40), {DEREF}), N, 0, child_word(0x40)},
      {"deref at 0 fails", {LIT0, DEREF}, N, ZV_ERR_MISSING, 0},
      {"deref across into the hole", cat(u32le(C4U, kChildHole - 2), {DEREF}), N, ZV_ERR_MISSING, 0},
      {"deref_size 2 before the hole", cat(u32le(C4U, kChildHole - 2), {DEREF_SIZE, 2}), N, 0,
       child_word(kChildPage - 4) >> 16},
      {"deref_size 1", {BREG(4), 8, DEREF_SIZE, 1}, N, 0, 0xDD},
      {"deref_size 2", {BREG(4), 8, DEREF_SIZE, 2}, N, 0, 0xCCDD},
      {"deref_size 3", {BREG(4), 8, DEREF_SIZE, 3}, N, 0, 0xBBCCDD},
      {"deref_size 4", {BREG(4), 8, DEREF_SIZE, 4}, N, 0, 0xAABBCCDDu},
      {"deref_size 5 fails", {BREG(4), 8, DEREF_SIZE, 5}, N, ZV_ERR_BAD_DATA, 0},
      {"deref_size 0 fails", {BREG(4), 8, DEREF_SIZE, 0}, N, ZV_ERR_BAD_DATA, 0},

      // Constants.
      {"addr", u32le(ADDR, 0x12345678u), N, 0, 0x12345678u},
      {"const1u", {C1U, 0xFF}, N, 0, 0xFF},
      {"const1s", {C1S, 0xFF}, N, 0, 0xFFFFFFFFu},
      {"const2u", {C2U, 0x34, 0xF2}, N, 0, 0xF234},
      {"const2s", {C2S, 0x34, 0xF2}, N, 0, 0xFFFFF234u},
      {"const4u", u32le(C4U, 0x89ABCDEFu), N, 0, 0x89ABCDEFu},
      {"const4s", u32le(C4S, 0x80000000u), N, 0, 0x80000000u},
      {"const8u low half", {C8U, 1, 2, 3, 4, 5, 6, 7, 8}, N, 0, 0x04030201u},
      {"const8s low half", {C8S, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, N, 0, 0xFFFFFFF0u},
      {"constu", {CU, 0xE5, 0x8E, 0x26}, N, 0, 624485},
      {"consts", {CS, 0xC0, 0xBB, 0x78}, N, 0, static_cast<uint32_t>(-123456)},
      {"lit31", {LIT(31)}, N, 0, 31},
      {"const4u cut short", {C4U, 1, 2}, N, ZV_ERR_MISSING, 0},
      {"constu cut short", {CU, 0x80}, N, ZV_ERR_MISSING, 0},

      // Stack operations.
      {"dup", {LIT(2), DUP, PLUS}, N, 0, 4},
      {"drop", {LIT(2), LIT(3), DROP}, N, 0, 2},
      {"drop on empty: minimum depth", {DROP}, N, ZV_ERR_MISSING, 0},
      {"over", {LIT(2), LIT(3), OVER}, N, 0, 2},
      {"over on one entry", {LIT(2), OVER}, N, ZV_ERR_MISSING, 0},
      {"pick 0 duplicates the top", {LIT(5), PICK, 0, PLUS}, N, 0, 10},
      {"pick 2", {LIT(7), LIT(8), LIT(9), PICK, 2}, N, 0, 7},
      {"pick index = depth fails", {LIT(5), PICK, 1}, N, ZV_ERR_BAD_DATA, 0},
      {"pick on empty", {PICK, 0}, N, ZV_ERR_BAD_DATA, 0},
      {"swap", {LIT(2), LIT(3), SWAP}, N, 0, 2},
      {"swap on one entry", {LIT(2), SWAP}, N, ZV_ERR_MISSING, 0},
      {"rot top", {LIT(1), LIT(2), LIT(3), ROT}, N, 0, 2},
      {"rot second", {LIT(1), LIT(2), LIT(3), ROT, DROP}, N, 0, 1},
      {"rot third", {LIT(1), LIT(2), LIT(3), ROT, DROP, DROP}, N, 0, 3},
      {"rot on two entries", {LIT(1), LIT(2), ROT}, N, ZV_ERR_MISSING, 0},
      {"nop only, initial", {NOP}, 0, 0, kCfa},
      {"empty at the end", {LIT(1), DROP}, N, ZV_ERR_BAD_DATA, 0},

      // Arithmetic, 32-bit and wrapping.
      {"div by zero", {LIT(1), LIT0, DIV}, N, ZV_ERR_BAD_DATA, 0},
      {"7 div 2", {LIT(7), LIT(2), DIV}, N, 0, 3},
      {"-7 div 2 toward zero", {CS, 0x79, LIT(2), DIV}, N, 0, static_cast<uint32_t>(-3)},
      {"7 div -2", {LIT(7), CS, 0x7E, DIV}, N, 0, static_cast<uint32_t>(-3)},
      {"-2^31 div -1 wraps", cat(u32le(C4S, 0x80000000u), {CS, 0x7F, DIV}), N, 0, 0x80000000u},
      {"mod unsigned", {CS, 0x7F, LIT(10), MOD}, N, 0, 0xFFFFFFFFu % 10},
      {"mod by zero", {LIT(3), LIT0, MOD}, N, ZV_ERR_BAD_DATA, 0},
      {"minus", {LIT(3), LIT(5), MINUS}, N, 0, static_cast<uint32_t>(-2)},
      {"plus wraps", cat(u32le(C4U, 0xFFFFFFFFu), {LIT(2), PLUS}), N, 0, 1},
      {"mul wraps", cat(u32le(C4U, 0x80000001u), {LIT(2), MUL}), N, 0, 2},
      {"plus_uconst", {LIT(1), PLUS_UC, 0x80, 0x01}, N, 0, 129},
      {"neg", {LIT(5), NEG}, N, 0, static_cast<uint32_t>(-5)},
      {"not", {LIT0, NOT}, N, 0, 0xFFFFFFFFu},
      {"abs", {CS, 0x7B, ABS}, N, 0, 5},
      {"abs of -2^31", cat(u32le(C4S, 0x80000000u), {ABS}), N, 0, 0x80000000u},
      {"and", {C1U, 0xF0, C1U, 0x3C, AND}, N, 0, 0x30},
      {"or", {C1U, 0xF0, C1U, 0x0F, OR}, N, 0, 0xFF},
      {"xor", {C1U, 0xFF, C1U, 0x0F, XOR}, N, 0, 0xF0},
      {"shl", {LIT(1), LIT(31), SHL}, N, 0, 0x80000000u},
      {"shl by 33 is by 1", {LIT(1), C1U, 33, SHL}, N, 0, 2},
      {"shr logical", {CS, 0x70, LIT(4), SHR}, N, 0, 0x0FFFFFFFu},
      {"shra arithmetic", {CS, 0x70, LIT(4), SHRA}, N, 0, 0xFFFFFFFFu},
      {"shra by 0", {CS, 0x70, LIT0, SHRA}, N, 0, static_cast<uint32_t>(-16)},
      {"shra positive", {C1U, 0x40, LIT(4), SHRA}, N, 0, 4},

      // Comparisons, signed where ordered.
      {"eq", {LIT(3), LIT(3), EQ}, N, 0, 1},
      {"ne", {LIT(3), LIT(3), NE}, N, 0, 0},
      {"lt signed", {CS, 0x7F, LIT(1), LT}, N, 0, 1},
      {"gt signed", {CS, 0x7F, LIT(1), GT}, N, 0, 0},
      {"le equal", {LIT(4), LIT(4), LE}, N, 0, 1},
      {"ge signed", {LIT(1), CS, 0x7F, GE}, N, 0, 1},

      // Control flow: offsets count from after the operand.
      {"lit0 bra falls through", {LIT0, BRA, 0xFF, 0x7F, LIT(5)}, N, 0, 5},
      {"lit1 bra 2 skips two bytes", {LIT(3), LIT(1), BRA, 2, 0, LIT(7), LIT(8)}, N, 0, 3},
      {"bra on empty", {BRA, 0, 0}, N, ZV_ERR_MISSING, 0},
      {"skip past end finishes", {LIT(4), SKIP, 0x10, 0, LIT(9)}, N, 0, 4},
      {"skip -3 loops until the bound", {SKIP, 0xFD, 0xFF}, N, ZV_ERR_RANGE, 0},
      {"bra loop until the bound", {LIT(1), DUP, BRA, 0xFC, 0xFF}, N, ZV_ERR_RANGE, 0},

      // The operation bound: 1001 operations run, the next one fails.
      {"1001 operations", repeat({LIT(1)}, NOP, 1000), N, 0, 1},
      {"1002 operations", repeat({LIT(1)}, NOP, 1001), N, ZV_ERR_RANGE, 0},
      {"unsupported after the bound", repeat({LIT(1)}, NOP, 1000, {0x00}), N, ZV_ERR_RANGE, 0},

      // The 64-entry stack.
      {"64 pushes", repeat({}, LIT(9), 64), N, 0, 9},
      {"65 pushes", repeat({}, LIT(9), 65), N, ZV_ERR_NO_ROOM, 0},
      {"63 pushes over the initial", repeat({}, LIT(9), 63), 0, 0, 9},
      {"neg on a full stack", repeat({}, LIT(9), 64, {NEG}), N, ZV_ERR_NO_ROOM, 0},
      {"not on a full stack", repeat({}, LIT(9), 64, {NOT}), N, ZV_ERR_NO_ROOM, 0},
      {"plus_uconst on a full stack", repeat({}, LIT(9), 64, {PLUS_UC, 1}), N, ZV_ERR_NO_ROOM, 0},
      {"abs on a full stack", repeat({}, LIT(9), 64, {ABS}), N, 0, 9},

      // The initial entry: the CFA for register rules.
      {"lit8 minus with the CFA", {LIT(8), MINUS}, 0, 0, kCfa - 8},
      {"lit8 minus without the CFA", {LIT(8), MINUS}, N, ZV_ERR_MISSING, 0},

      // Unsupported operations fail before their depth is checked.
      {"0x00", {0x00}, N, ZV_ERR_UNSUPPORTED, 0},
      {"0x02", {0x02}, N, ZV_ERR_UNSUPPORTED, 0},
      {"0x04", {0x04}, N, ZV_ERR_UNSUPPORTED, 0},
      {"0x05", {0x05}, N, ZV_ERR_UNSUPPORTED, 0},
      {"0x07", {0x07}, N, ZV_ERR_UNSUPPORTED, 0},
      {"xderef", {LIT(1), 0x18}, N, ZV_ERR_UNSUPPORTED, 0},
      {"reg0", {0x50}, N, ZV_ERR_UNSUPPORTED, 0},
      {"reg31", {0x6F}, N, ZV_ERR_UNSUPPORTED, 0},
      {"regx", {0x90, 1}, N, ZV_ERR_UNSUPPORTED, 0},
      {"fbreg", {0x91, 0}, N, ZV_ERR_UNSUPPORTED, 0},
      {"piece", {LIT(1), 0x93, 4}, N, ZV_ERR_UNSUPPORTED, 0},
      {"xderef_size", {LIT(1), 0x95, 4}, N, ZV_ERR_UNSUPPORTED, 0},
      {"push_object_address", {0x97}, N, ZV_ERR_UNSUPPORTED, 0},
      {"call2", {0x98, 0, 0}, N, ZV_ERR_UNSUPPORTED, 0},
      {"call4", {0x99, 0, 0, 0, 0}, N, ZV_ERR_UNSUPPORTED, 0},
      {"call_ref", {0x9A, 0, 0, 0, 0}, N, ZV_ERR_UNSUPPORTED, 0},
      {"form_tls_address", {LIT(1), 0x9B}, N, ZV_ERR_UNSUPPORTED, 0},
      {"call_frame_cfa", {0x9C}, N, ZV_ERR_UNSUPPORTED, 0},
      {"bit_piece", {LIT(1), 0x9D, 1, 0}, N, ZV_ERR_UNSUPPORTED, 0},
      {"implicit_value", {0x9E, 1, 0}, N, ZV_ERR_UNSUPPORTED, 0},
      {"stack_value", {LIT(1), 0x9F}, N, ZV_ERR_UNSUPPORTED, 0},
      {"0xA0", {0xA0}, N, ZV_ERR_UNSUPPORTED, 0},
      {"GNU_push_tls_address", {LIT(1), 0xE0}, N, ZV_ERR_UNSUPPORTED, 0},
      {"0xFF", {0xFF}, N, ZV_ERR_UNSUPPORTED, 0},
  };
}

class DwarfOpTest : public ::testing::Test {
 protected:
  // The fake memory is shared by the whole suite and must be started before the first eval(),
  // which takes its reader from g_mem.
  static void SetUpTestSuite() { g_mem.start(); }
  static void TearDownTestSuite() { g_mem.stop(); }
};

TEST_F(DwarfOpTest, CaseTable) {
  for (const Case& c : cases()) {
    // Names the row in a failure message. The checks below are EXPECT, not ASSERT, so one bad row
    // does not hide the rows after it.
    SCOPED_TRACE(c.name);
    uint32_t cfa = kCfa;
    // Any initial other than kNoInitial passes kCfa; a null pointer starts with an empty stack.
    Outcome out = eval(c.expr, c.initial == kNoInitial ? nullptr : &cfa);
    EXPECT_EQ(out.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out.value, c.value);
    } else {
      // The row's own value is ignored here; the marker set in eval() must have survived.
      EXPECT_EQ(out.value, 0xDEADBEEFu) << "result written on failure";
    }
  }
}

// A branch that lands before the expression's start goes on there; one that
// lands at its end finishes it.
TEST_F(DwarfOpTest, BranchBeforeStartContinuesThere) {
  // Offset 0x08: lit9; skip to kStart + 3 (the expression's end).
  std::vector<uint8_t> prefix(0x08, NOP);
  prefix.push_back(LIT(9));
  prefix.push_back(SKIP);
  // The skip occupies 0x09 to 0x0B, so its operand counts from 0x0C: 0x13 - 0x0C = 7, which lands
  // exactly on the expression's end.
  uint16_t forward = static_cast<uint16_t>(kStart + 3 - 0x0C);
  prefix.push_back(static_cast<uint8_t>(forward));
  prefix.push_back(static_cast<uint8_t>(forward >> 8));
  // At kStart: skip back to offset 0x08.
  uint16_t back = static_cast<uint16_t>(0x08 - (kStart + 3));
  // The backward offset is 0x08 - 0x13 = -11, stored as F5 FF. Control runs from kStart to lit9 at
  // 0x08, then to the end at 0x13, leaving 9 on top.
  Outcome out = eval({SKIP, static_cast<uint8_t>(back), static_cast<uint8_t>(back >> 8)}, nullptr,
                     prefix);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.value, 9u);
}

// An empty range runs nothing: the initial entry is the result, and without
// one the stack is empty.
TEST_F(DwarfOpTest, EmptyExpression) {
  uint32_t cfa = kCfa;
  Outcome with = eval({}, &cfa);
  EXPECT_EQ(with.rc, 0);
  EXPECT_EQ(with.value, kCfa);
  // The same code as the row that drops its only entry: the error comes from having no result to
  // return, not from any operation.
  EXPECT_EQ(eval({}, nullptr).rc, ZV_ERR_BAD_DATA);
}

TEST_F(DwarfOpTest, Names) {
  EXPECT_STREQ(dwarf_op_name(0x70 + 4), "DW_OP_breg4");
  EXPECT_STREQ(dwarf_op_name(0x4F), "DW_OP_lit31");
  EXPECT_STREQ(dwarf_op_name(0x94), "DW_OP_deref_size");
  // Null is the answer for opcodes without a name here, so callers must check before printing. The
  // table expects both of these, reg0 and xderef, to be unsupported.
  EXPECT_EQ(dwarf_op_name(0x50), nullptr);
  EXPECT_EQ(dwarf_op_name(0x18), nullptr);
}

}  // namespace
