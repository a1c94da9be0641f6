#include "dumper/unwind/dwarf_op.h"

#include <stddef.h>
#include <string.h>

#include <array>
#include <type_traits>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/cfi/rule_row.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/unwind/opcode_table.h"

namespace {

// The stack's entries are addresses of the build's width, so arithmetic
// wraps at 2^32 in the i386 build as it does in the process; signed
// operations see them as this.
typedef std::make_signed<target_addr>::type signed_addr;
constexpr target_addr kSignBit = target_addr{1} << (TARGET_ADDR_BITS - 1);
// Shift counts are taken modulo the width.
constexpr target_addr kShiftMask = TARGET_ADDR_BITS - 1;

struct eval_state {
  dwarf_cursor cursor;  // the instruction pointer, bounded by the expression's end
  const mem_reader* memory;  // the crashed process, for DW_OP_deref
  const target_regs* regs;
  uint32_t register_count;  // the architecture's: higher registers cannot be named
  uint32_t depth;
  target_addr stack[DWARF_OP_STACK_MAX];
};

// a and b are the operation's operands (cut to the address width), 0 when
// it has none.
typedef int (*op_handler)(eval_state* s, uint8_t opcode, target_addr a, target_addr b);

struct op_info {
  const char* name;     // null: unsupported, fails with ZV_ERR_UNSUPPORTED
  uint8_t operand[OPCODE_MAX_OPERANDS];  // opcode_operand_kind, read in order
  uint8_t min_depth;    // entries needed before the operation runs
  op_handler run;
};

// The top entry x, the one below it y.
inline target_addr& top(eval_state* s) { return s->stack[s->depth - 1]; }

inline int push(eval_state* s, target_addr v) {
  if (s->depth == DWARF_OP_STACK_MAX) return ZV_ERR_NO_ROOM;
  s->stack[s->depth++] = v;
  return 0;
}

inline target_addr pop(eval_state* s) { return s->stack[--s->depth]; }

int op_push(eval_state* s, uint8_t, target_addr a, target_addr) { return push(s, a); }

int op_lit(eval_state* s, uint8_t opcode, target_addr, target_addr) { return push(s, opcode - 0x30u); }

int read_register(eval_state* s, target_addr reg, target_addr offset) {
  // Only the slots that rules apply to can be named (0..15 on i386): the
  // others have no value in a crash context.
  if (reg >= s->register_count) return ZV_ERR_BAD_DATA;
  return push(s, s->regs->r[reg] + offset);
}

int op_breg(eval_state* s, uint8_t opcode, target_addr a, target_addr) {
  return read_register(s, opcode - 0x70u, a);
}

int op_bregx(eval_state* s, uint8_t, target_addr a, target_addr b) { return read_register(s, a, b); }

int op_deref(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr word;
  int rc = mem_reader_read_exact(s->memory, top(s), &word, TARGET_ADDR_SIZE);
  if (rc != 0) return rc;
  top(s) = word;
  return 0;
}

int op_deref_size(eval_state* s, uint8_t, target_addr a, target_addr) {
  if (a < 1 || a > TARGET_ADDR_SIZE) return ZV_ERR_BAD_DATA;
  uint8_t bytes[TARGET_ADDR_SIZE];
  const uint32_t size = static_cast<uint32_t>(a);
  int rc = mem_reader_read_exact(s->memory, top(s), bytes, size);
  if (rc != 0) return rc;
  // Little-endian target: the low bytes come first, the rest stay zero.
  target_addr value = 0;
  for (uint32_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  top(s) = value;
  return 0;
}

int op_dup(eval_state* s, uint8_t, target_addr, target_addr) { return push(s, top(s)); }

int op_drop(eval_state* s, uint8_t, target_addr, target_addr) {
  --s->depth;
  return 0;
}

int op_over(eval_state* s, uint8_t, target_addr, target_addr) {
  return push(s, s->stack[s->depth - 2]);
}

int op_pick(eval_state* s, uint8_t, target_addr a, target_addr) {
  if (a >= s->depth) return ZV_ERR_BAD_DATA;
  return push(s, s->stack[s->depth - 1 - a]);
}

int op_swap(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr x = s->stack[s->depth - 1];
  s->stack[s->depth - 1] = s->stack[s->depth - 2];
  s->stack[s->depth - 2] = x;
  return 0;
}

int op_rot(eval_state* s, uint8_t, target_addr, target_addr) {
  // [third, y, x] (top last) becomes [x, third, y].
  target_addr* e = &s->stack[s->depth - 3];
  target_addr x = e[2];
  e[2] = e[1];
  e[1] = e[0];
  e[0] = x;
  return 0;
}

int op_abs(eval_state* s, uint8_t, target_addr, target_addr) {
  // Negating in unsigned arithmetic leaves the lowest value (-2^31 on
  // i386) as it is, without the undefined signed overflow.
  if ((top(s) & kSignBit) != 0) top(s) = 0u - top(s);
  return 0;
}

// DW_OP_neg, DW_OP_not and DW_OP_plus_uconst check for room as the pushing
// operations do, although they push nothing; DW_OP_abs does not. Real CFI
// never comes near 64 entries, so only the error code of a broken
// expression depends on it.
int op_neg(eval_state* s, uint8_t, target_addr, target_addr) {
  if (s->depth == DWARF_OP_STACK_MAX) return ZV_ERR_NO_ROOM;
  top(s) = 0u - top(s);
  return 0;
}

int op_not(eval_state* s, uint8_t, target_addr, target_addr) {
  if (s->depth == DWARF_OP_STACK_MAX) return ZV_ERR_NO_ROOM;
  top(s) = ~top(s);
  return 0;
}

int op_plus_uconst(eval_state* s, uint8_t, target_addr a, target_addr) {
  if (s->depth == DWARF_OP_STACK_MAX) return ZV_ERR_NO_ROOM;
  top(s) += a;
  return 0;
}

// The binary operations pop a and combine it into the new top x.
int op_and(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) &= a;
  return 0;
}

int op_or(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) |= a;
  return 0;
}

int op_xor(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) ^= a;
  return 0;
}

int op_plus(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) += a;
  return 0;
}

int op_minus(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) -= a;
  return 0;
}

int op_mul(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) *= a;
  return 0;
}

int op_div(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  if (a == 0) return ZV_ERR_BAD_DATA;
  signed_addr x = static_cast<signed_addr>(top(s));
  signed_addr d = static_cast<signed_addr>(a);
  // The lowest value / -1 traps on x86 (idiv overflow); its wrapping
  // result is that value, which negation gives too.
  if (d == -1) {
    top(s) = 0u - top(s);
  } else {
    top(s) = static_cast<target_addr>(x / d);
  }
  return 0;
}

int op_mod(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  if (a == 0) return ZV_ERR_BAD_DATA;
  top(s) %= a;
  return 0;
}

int op_shl(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) <<= (a & kShiftMask);
  return 0;
}

int op_shr(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) >>= (a & kShiftMask);
  return 0;
}

int op_shra(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s) & kShiftMask;
  target_addr x = top(s);
  // Arithmetic shift written without relying on signed right shifts.
  target_addr fill = (x & kSignBit) != 0 && a != 0 ? ~(~target_addr{0} >> a) : 0;
  top(s) = (x >> a) | fill;
  return 0;
}

int op_eq(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) = top(s) == a;
  return 0;
}

int op_ne(eval_state* s, uint8_t, target_addr, target_addr) {
  target_addr a = pop(s);
  top(s) = top(s) != a;
  return 0;
}

int op_ge(eval_state* s, uint8_t, target_addr, target_addr) {
  signed_addr a = static_cast<signed_addr>(pop(s));
  top(s) = static_cast<signed_addr>(top(s)) >= a;
  return 0;
}

int op_gt(eval_state* s, uint8_t, target_addr, target_addr) {
  signed_addr a = static_cast<signed_addr>(pop(s));
  top(s) = static_cast<signed_addr>(top(s)) > a;
  return 0;
}

int op_le(eval_state* s, uint8_t, target_addr, target_addr) {
  signed_addr a = static_cast<signed_addr>(pop(s));
  top(s) = static_cast<signed_addr>(top(s)) <= a;
  return 0;
}

int op_lt(eval_state* s, uint8_t, target_addr, target_addr) {
  signed_addr a = static_cast<signed_addr>(pop(s));
  top(s) = static_cast<signed_addr>(top(s)) < a;
  return 0;
}

// Branch offsets count from the byte after the operand, where the cursor
// already is; the offset's wrapping makes a jump before offset 0 land far
// past end, which finishes the expression.
int op_skip(eval_state* s, uint8_t, target_addr a, target_addr) {
  s->cursor.offset += a;
  return 0;
}

int op_bra(eval_state* s, uint8_t, target_addr a, target_addr) {
  if (pop(s) != 0) s->cursor.offset += a;
  return 0;
}

int op_nop(eval_state*, uint8_t, target_addr, target_addr) { return 0; }

typedef opcode_row<op_info> op_row;

// DW_OP_addr's operand is an address of the target's size.
constexpr uint8_t kOpndAddr = TARGET_ADDR_SIZE == 8 ? OPND_U8 : OPND_U4;

#define OP0(code, name, depth, fn) {code, {name, {OPND_NONE, OPND_NONE}, depth, fn}}
#define OP1(code, name, opnd, depth, fn) {code, {name, {opnd, OPND_NONE}, depth, fn}}
#define OP2(code, name, o1, o2, depth, fn) {code, {name, {o1, o2}, depth, fn}}
#define LIT(n) OP0(0x30 + n, "DW_OP_lit" #n, 0, op_lit)
#define BREG(n) OP1(0x70 + n, "DW_OP_breg" #n, OPND_SLEB, 0, op_breg)

// The supported operations; every opcode not listed fails with
// ZV_ERR_UNSUPPORTED (among them DW_OP_xderef, DW_OP_regN, DW_OP_regx,
// DW_OP_fbreg, DW_OP_piece, DW_OP_call*, DW_OP_form_tls_address,
// DW_OP_call_frame_cfa, DW_OP_implicit_value, DW_OP_stack_value and all
// vendor opcodes from 0xA0).
constexpr op_row kOpRows[] = {
    OP1(0x03, "DW_OP_addr", kOpndAddr, 0, op_push),       // push an address
    OP0(0x06, "DW_OP_deref", 1, op_deref),                // x = word at x in the process
    OP1(0x08, "DW_OP_const1u", OPND_U1, 0, op_push),      // push
    OP1(0x09, "DW_OP_const1s", OPND_S1, 0, op_push),      // push, sign-extended
    OP1(0x0A, "DW_OP_const2u", OPND_U2, 0, op_push),      // push
    OP1(0x0B, "DW_OP_const2s", OPND_S2, 0, op_push),      // push, sign-extended
    OP1(0x0C, "DW_OP_const4u", OPND_U4, 0, op_push),      // push
    OP1(0x0D, "DW_OP_const4s", OPND_S4, 0, op_push),      // push
    OP1(0x0E, "DW_OP_const8u", OPND_U8, 0, op_push),      // push (the low 32 bits on i386)
    OP1(0x0F, "DW_OP_const8s", OPND_S8, 0, op_push),      // push (the low 32 bits on i386)
    OP1(0x10, "DW_OP_constu", OPND_ULEB, 0, op_push),     // push
    OP1(0x11, "DW_OP_consts", OPND_SLEB, 0, op_push),     // push
    OP0(0x12, "DW_OP_dup", 1, op_dup),                    // push x
    OP0(0x13, "DW_OP_drop", 1, op_drop),                  // remove x
    OP0(0x14, "DW_OP_over", 2, op_over),                  // push y
    OP1(0x15, "DW_OP_pick", OPND_U1, 0, op_pick),         // push the entry i below the top
    OP0(0x16, "DW_OP_swap", 2, op_swap),                  // exchange x and y
    OP0(0x17, "DW_OP_rot", 3, op_rot),                    // top to third place
    OP0(0x19, "DW_OP_abs", 1, op_abs),                    // signed absolute value
    OP0(0x1A, "DW_OP_and", 2, op_and),                    // y AND x
    OP0(0x1B, "DW_OP_div", 2, op_div),                    // y / x signed, toward zero
    OP0(0x1C, "DW_OP_minus", 2, op_minus),                // y - x
    OP0(0x1D, "DW_OP_mod", 2, op_mod),                    // y mod x unsigned
    OP0(0x1E, "DW_OP_mul", 2, op_mul),                    // y * x
    OP0(0x1F, "DW_OP_neg", 1, op_neg),                    // -x
    OP0(0x20, "DW_OP_not", 1, op_not),                    // bitwise NOT x
    OP0(0x21, "DW_OP_or", 2, op_or),                      // y OR x
    OP0(0x22, "DW_OP_plus", 2, op_plus),                  // y + x
    OP1(0x23, "DW_OP_plus_uconst", OPND_ULEB, 1, op_plus_uconst),  // x + operand
    OP0(0x24, "DW_OP_shl", 2, op_shl),                    // y << (x mod width)
    OP0(0x25, "DW_OP_shr", 2, op_shr),                    // y >> (x mod width), logical
    OP0(0x26, "DW_OP_shra", 2, op_shra),                  // y >> (x mod width), arithmetic
    OP0(0x27, "DW_OP_xor", 2, op_xor),                    // y XOR x
    OP1(0x28, "DW_OP_bra", OPND_S2, 1, op_bra),           // pop; non-zero: jump
    OP0(0x29, "DW_OP_eq", 2, op_eq),                      // y == x
    OP0(0x2A, "DW_OP_ge", 2, op_ge),                      // y >= x signed
    OP0(0x2B, "DW_OP_gt", 2, op_gt),                      // y > x signed
    OP0(0x2C, "DW_OP_le", 2, op_le),                      // y <= x signed
    OP0(0x2D, "DW_OP_lt", 2, op_lt),                      // y < x signed
    OP0(0x2E, "DW_OP_ne", 2, op_ne),                      // y != x
    OP1(0x2F, "DW_OP_skip", OPND_S2, 0, op_skip),         // jump
    // DW_OP_lit0..31: push the opcode minus 0x30.
    LIT(0), LIT(1), LIT(2), LIT(3), LIT(4), LIT(5), LIT(6), LIT(7),
    LIT(8), LIT(9), LIT(10), LIT(11), LIT(12), LIT(13), LIT(14), LIT(15),
    LIT(16), LIT(17), LIT(18), LIT(19), LIT(20), LIT(21), LIT(22), LIT(23),
    LIT(24), LIT(25), LIT(26), LIT(27), LIT(28), LIT(29), LIT(30), LIT(31),
    // DW_OP_breg0..31: push register (opcode - 0x70) + offset; registers
    // the architecture does not apply rules to fail.
    BREG(0), BREG(1), BREG(2), BREG(3), BREG(4), BREG(5), BREG(6), BREG(7),
    BREG(8), BREG(9), BREG(10), BREG(11), BREG(12), BREG(13), BREG(14), BREG(15),
    BREG(16), BREG(17), BREG(18), BREG(19), BREG(20), BREG(21), BREG(22), BREG(23),
    BREG(24), BREG(25), BREG(26), BREG(27), BREG(28), BREG(29), BREG(30), BREG(31),
    OP2(0x92, "DW_OP_bregx", OPND_ULEB, OPND_SLEB, 0, op_bregx),  // register + offset
    OP1(0x94, "DW_OP_deref_size", OPND_U1, 1, op_deref_size),     // 1..address size bytes at x
    OP0(0x96, "DW_OP_nop", 0, op_nop),                            // nothing
};

#undef OP0
#undef OP1
#undef OP2
#undef LIT
#undef BREG

// Indexed by opcode, built at compile time from the rows above.
constexpr std::array<op_info, 256> kOpTable = opcode_table_build<256>(kOpRows);

int evaluate(eval_state* s, uint32_t end, target_addr* result) {
  dwarf_cursor* c = &s->cursor;
  uint32_t count = 0;
  while (c->offset < end) {
    if (count >= DWARF_OP_MAX_OPERATIONS) return ZV_ERR_RANGE;
    uint8_t opcode;
    int rc = dwarf_cursor_read(c, &opcode, 1);
    if (rc != 0) return rc;
    const op_info& op = kOpTable[opcode];
    if (op.run == nullptr) return ZV_ERR_UNSUPPORTED;
    if (s->depth < op.min_depth) return ZV_ERR_MISSING;
    ++count;
    target_addr operand[OPCODE_MAX_OPERANDS] = {0, 0};
    if ((rc = opcode_read_operands(c, op.operand, operand)) != 0) return rc;
    rc = op.run(s, opcode, operand[0], operand[1]);
    if (rc != 0) return rc;
  }
  if (s->depth == 0) return ZV_ERR_BAD_DATA;
  *result = s->stack[s->depth - 1];
  return 0;
}

}  // namespace

const char* dwarf_op_name(uint8_t opcode) { return kOpTable[opcode].name; }

int dwarf_eval_expression(const cfi_index* index, const mem_reader* memory,
                          const target_regs* regs, uint32_t start, uint32_t end,
                          const target_addr* initial, target_addr* result,
                          const arch_desc* arch) {
  eval_state s;
  s.memory = memory;
  s.regs = regs;
  s.register_count = arch->register_count < RULE_ROW_APPLIED ? arch->register_count
                                                             : RULE_ROW_APPLIED;
  s.depth = 0;
  if (initial != nullptr) s.stack[s.depth++] = *initial;
  // Branches may land before start and go on from there; nothing at or
  // past end is ever read as part of the expression.
  dwarf_cursor_init(&s.cursor, index->reader, start, end);
  return evaluate(&s, end, result);
}
