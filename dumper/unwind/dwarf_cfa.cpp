#include "dumper/unwind/dwarf_cfa.h"

#include <stdlib.h>
#include <string.h>

#include <array>

#include "common/error.h"
#include "common/log.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/unwind/cfa_row_cache.h"
#include "dumper/unwind/dwarf_op.h"
#include "dumper/unwind/opcode_table.h"

namespace {

// A saved row beyond the inline ones, newest first.
struct remember_node {
  remember_node* next;
  cfa_row row;
};

// The interpreter's state for one program run. `current` is `initial`
// while the CIE's instructions run and `fde_row` afterwards; `initial` is
// what DW_CFA_restore goes back to. The cursor is bounded by the CIE's end
// while its instructions run and by the FDE's end afterwards; its window
// (one reader call per DWARF_CURSOR_WINDOW bytes) carries over.
struct cfa_program {
  cfi_index* index;
  const arch_desc* arch;
  dwarf_cursor cursor;
  const cie_record* cie;
  cfa_row* current;
  target_addr location;
  target_addr code_align;  // both factors are used modulo the address width
  target_addr data_align;
  uint32_t remembered;       // depth of the remember stack
  remember_node* spilled;    // levels beyond CFA_REMEMBER_INLINE
  uint32_t table_saves;      // remembers of a row with a register table
  // Set by every instruction whose effect hangs on the location or carries
  // state past the CIE (advances, set_loc, remember/restore_state): a CIE
  // whose instructions ran one of them keeps no initial row.
  bool location_bound;
  cfa_row initial;
  cfa_row fde_row;
  cfa_row saved[CFA_REMEMBER_INLINE];
};

// A handler's failure ends the program, which returns its code.
// `low` is the operand in the low six bits (primary opcodes only), a and b
// the operands read by the table (cut to the address width; a block's is
// its length).
typedef int (*cfa_handler)(cfa_program* p, uint32_t low, target_addr a, target_addr b);

struct cfa_info {
  const char* name;  // null: invalid opcode
  uint8_t operand[OPCODE_MAX_OPERANDS];  // opcode_operand_kind
  cfa_handler run;
};

int set_rule(cfa_program* p, target_addr reg, uint8_t kind, target_addr value, target_addr extra) {
  if (reg > RULE_ROW_MAX_REGISTER) return ZV_ERR_RANGE;
  reg_rule rule = {kind, value, extra};
  return rule_row_set(p->current, static_cast<uint32_t>(reg), rule);
}

int restore_rule(cfa_program* p, target_addr reg) {
  if (reg > RULE_ROW_MAX_REGISTER) return ZV_ERR_RANGE;
  reg_rule rule = *rule_row_get(&p->initial, static_cast<uint32_t>(reg));
  return rule_row_set(p->current, static_cast<uint32_t>(reg), rule);
}

// The def_cfa_register/offset family only adjusts a register CFA.
int require_register_cfa(cfa_program* p) {
  return p->current->cfa.kind == CFA_RULE_REGISTER ? 0 : ZV_ERR_BAD_DATA;
}

int cfa_advance_loc(cfa_program* p, uint32_t low, target_addr, target_addr) {
  p->location_bound = true;
  p->location += low * p->code_align;
  return 0;
}

int cfa_offset(cfa_program* p, uint32_t low, target_addr a, target_addr) {
  return set_rule(p, low, RULE_OFFSET, a * p->data_align, 0);
}

int cfa_restore(cfa_program* p, uint32_t low, target_addr, target_addr) { return restore_rule(p, low); }

int cfa_nop(cfa_program*, uint32_t, target_addr, target_addr) { return 0; }

int cfa_set_loc(cfa_program* p, uint32_t, target_addr a, target_addr) {
  p->location_bound = true;
  if (a < p->location) ZV_LOGW("DWARF: PC is moving backwards");
  p->location = a;
  return 0;
}

int cfa_advance(cfa_program* p, uint32_t, target_addr a, target_addr) {
  p->location_bound = true;
  p->location += a * p->code_align;
  return 0;
}

int cfa_offset_extended(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  return set_rule(p, a, RULE_OFFSET, b * p->data_align, 0);
}

int cfa_restore_extended(cfa_program* p, uint32_t, target_addr a, target_addr) {
  return restore_rule(p, a);
}

int cfa_undefined(cfa_program* p, uint32_t, target_addr a, target_addr) {
  return set_rule(p, a, RULE_UNDEFINED, 0, 0);
}

int cfa_same_value(cfa_program* p, uint32_t, target_addr a, target_addr) {
  return set_rule(p, a, RULE_SAME, 0, 0);
}

int cfa_register(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  return set_rule(p, a, RULE_REGISTER, b, 0);
}

int cfa_remember_state(cfa_program* p, uint32_t, target_addr, target_addr) {
  p->location_bound = true;
  if (p->remembered >= CFA_REMEMBER_MAX) return ZV_ERR_RANGE;
  if (p->current->table != nullptr && p->table_saves++ >= CFA_TABLE_SAVES_MAX) return ZV_ERR_RANGE;
  cfa_row* slot;
  if (p->remembered < CFA_REMEMBER_INLINE) {
    // Slots at and above the depth hold nothing (never used, or moved
    // out by a restore), so they are made ready only when taken.
    slot = &p->saved[p->remembered];
    rule_row_init(slot);
  } else {
    remember_node* node = static_cast<remember_node*>(malloc(sizeof(remember_node)));
    if (node == nullptr) return ZV_ERR_NO_MEMORY;
    rule_row_init(&node->row);
    node->next = p->spilled;
    p->spilled = node;
    slot = &node->row;
  }
  // On failure the program ends; a node already linked is released with
  // the rest of the stack.
  int rc = rule_row_copy(slot, p->current);
  if (rc != 0) return rc;
  p->remembered++;
  return 0;
}

int cfa_restore_state(cfa_program* p, uint32_t, target_addr, target_addr) {
  p->location_bound = true;
  if (p->remembered == 0) {
    ZV_LOGW("DWARF: attempt to restore without remember");
    return 0;
  }
  p->remembered--;
  if (p->remembered < CFA_REMEMBER_INLINE) {
    rule_row_move(p->current, &p->saved[p->remembered]);
  } else {
    remember_node* node = p->spilled;
    p->spilled = node->next;
    rule_row_move(p->current, &node->row);
    free(node);
  }
  return 0;
}

int cfa_def_cfa(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  // The CFA register is checked only when the row is applied.
  p->current->cfa = {CFA_RULE_REGISTER, a, b};
  return 0;
}

int cfa_def_cfa_register(cfa_program* p, uint32_t, target_addr a, target_addr) {
  if (int rc = require_register_cfa(p)) return rc;
  p->current->cfa.value = a;
  return 0;
}

int cfa_def_cfa_offset(cfa_program* p, uint32_t, target_addr a, target_addr) {
  if (int rc = require_register_cfa(p)) return rc;
  p->current->cfa.extra = a;
  return 0;
}

// Expressions are evaluated in place when the row is applied; the block
// operand has just been skipped, so the cursor is the expression's end.
int cfa_def_cfa_expression(cfa_program* p, uint32_t, target_addr a, target_addr) {
  p->current->cfa = {CFA_RULE_EXPRESSION, a, p->cursor.offset};
  return 0;
}

int cfa_expression(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  return set_rule(p, a, RULE_EXPRESSION, b, p->cursor.offset);
}

int cfa_offset_extended_sf(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  return set_rule(p, a, RULE_OFFSET, b * p->data_align, 0);
}

int cfa_def_cfa_sf(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  p->current->cfa = {CFA_RULE_REGISTER, a, static_cast<target_addr>(b * p->data_align)};
  return 0;
}

int cfa_def_cfa_offset_sf(cfa_program* p, uint32_t, target_addr a, target_addr) {
  if (int rc = require_register_cfa(p)) return rc;
  p->current->cfa.extra = static_cast<target_addr>(a * p->data_align);
  return 0;
}

int cfa_val_offset(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  return set_rule(p, a, RULE_VAL_OFFSET, b * p->data_align, 0);
}

int cfa_val_expression(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  return set_rule(p, a, RULE_VAL_EXPRESSION, b, p->cursor.offset);
}

int cfa_gnu_negative_offset_extended(cfa_program* p, uint32_t, target_addr a, target_addr b) {
  return set_rule(p, a, RULE_OFFSET, 0u - b * p->data_align, 0);
}

typedef opcode_row<cfa_info> cfa_row_def;

#define CFA0(code, name, fn) {code, {name, {OPND_NONE, OPND_NONE}, fn}}
#define CFA1(code, name, o1, fn) {code, {name, {o1, OPND_NONE}, fn}}
#define CFA2(code, name, o1, o2, fn) {code, {name, {o1, o2}, fn}}

// Opcodes 0x00-0x3F; the unlisted ones (0x17-0x2D, 0x30-0x3F) are invalid,
// but for DW_CFA_AARCH64_negate_ra_state on an architecture with pointer
// authentication (execute).
constexpr cfa_row_def kCfaRows[] = {
    CFA0(0x00, "DW_CFA_nop", cfa_nop),                                    // nothing
    CFA1(0x01, "DW_CFA_set_loc", OPND_ADDR, cfa_set_loc),                 // location = a
    CFA1(0x02, "DW_CFA_advance_loc1", OPND_U1, cfa_advance),              // location += a*caf
    CFA1(0x03, "DW_CFA_advance_loc2", OPND_U2, cfa_advance),              // location += a*caf
    CFA1(0x04, "DW_CFA_advance_loc4", OPND_U4, cfa_advance),              // location += a*caf
    CFA2(0x05, "DW_CFA_offset_extended", OPND_ULEB, OPND_ULEB, cfa_offset_extended),  // a at CFA+b*daf
    CFA1(0x06, "DW_CFA_restore_extended", OPND_ULEB, cfa_restore_extended),  // a as the CIE left it
    CFA1(0x07, "DW_CFA_undefined", OPND_ULEB, cfa_undefined),             // a undefined
    CFA1(0x08, "DW_CFA_same_value", OPND_ULEB, cfa_same_value),           // a unchanged
    CFA2(0x09, "DW_CFA_register", OPND_ULEB, OPND_ULEB, cfa_register),    // a in register b
    CFA0(0x0A, "DW_CFA_remember_state", cfa_remember_state),              // push the row
    CFA0(0x0B, "DW_CFA_restore_state", cfa_restore_state),                // pop the row
    CFA2(0x0C, "DW_CFA_def_cfa", OPND_ULEB, OPND_ULEB, cfa_def_cfa),      // CFA = reg a + b
    CFA1(0x0D, "DW_CFA_def_cfa_register", OPND_ULEB, cfa_def_cfa_register),  // CFA reg = a
    CFA1(0x0E, "DW_CFA_def_cfa_offset", OPND_ULEB, cfa_def_cfa_offset),   // CFA offset = a
    CFA1(0x0F, "DW_CFA_def_cfa_expression", OPND_BLOCK, cfa_def_cfa_expression),  // CFA = expr
    CFA2(0x10, "DW_CFA_expression", OPND_ULEB, OPND_BLOCK, cfa_expression),  // a at [expr]
    CFA2(0x11, "DW_CFA_offset_extended_sf", OPND_ULEB, OPND_SLEB, cfa_offset_extended_sf),  // a at CFA+b*daf
    CFA2(0x12, "DW_CFA_def_cfa_sf", OPND_ULEB, OPND_SLEB, cfa_def_cfa_sf),  // CFA = reg a + b*daf
    CFA1(0x13, "DW_CFA_def_cfa_offset_sf", OPND_SLEB, cfa_def_cfa_offset_sf),  // offset = a*daf
    CFA2(0x14, "DW_CFA_val_offset", OPND_ULEB, OPND_ULEB, cfa_val_offset),  // a = CFA+b*daf
    CFA2(0x15, "DW_CFA_val_offset_sf", OPND_ULEB, OPND_SLEB, cfa_val_offset),  // a = CFA+b*daf
    CFA2(0x16, "DW_CFA_val_expression", OPND_ULEB, OPND_BLOCK, cfa_val_expression),  // a = expr
    CFA1(0x2E, "DW_CFA_GNU_args_size", OPND_ULEB, cfa_nop),              // read and ignored
    CFA2(0x2F, "DW_CFA_GNU_negative_offset_extended", OPND_ULEB, OPND_ULEB,
         cfa_gnu_negative_offset_extended),                               // a at CFA-b*daf
};

// Opcodes with an operand in the low six bits, by their high two bits
// (00 selects the table above).
const cfa_info kPrimary[4] = {
    {nullptr, {OPND_NONE, OPND_NONE}, nullptr},
    {"DW_CFA_advance_loc", {OPND_NONE, OPND_NONE}, cfa_advance_loc},  // location += d*caf
    {"DW_CFA_offset", {OPND_ULEB, OPND_NONE}, cfa_offset},            // r at CFA+n*daf
    {"DW_CFA_restore", {OPND_NONE, OPND_NONE}, cfa_restore},          // r as the CIE left it
};

#undef CFA0
#undef CFA1
#undef CFA2

constexpr std::array<cfa_info, 64> kExtended = opcode_table_build<64>(kCfaRows);

// DW_CFA_AARCH64_negate_ra_state, no operands: the return address of the
// rows from here on is signed (or no longer). Its number is
// DW_CFA_GNU_window_save's on SPARC, and no x86 program has it.
constexpr uint8_t kNegateRaState = 0x2D;

// One instruction: ZV_ERR_MISSING when it or an operand is cut by the
// program's end, ZV_ERR_BAD_DATA for an invalid opcode, else the operand
// reader's or the handler's code.
int execute(cfa_program* p) {
  uint8_t opcode;
  if (int rc = dwarf_cursor_read(&p->cursor, &opcode, 1)) return rc;
  if (opcode == kNegateRaState && p->arch->pointer_auth) {
    p->current->ra_sign_state ^= 1;
    return 0;
  }
  const cfa_info& op = (opcode >> 6) != 0 ? kPrimary[opcode >> 6] : kExtended[opcode];
  if (op.run == nullptr) return ZV_ERR_BAD_DATA;
  target_addr operand[OPCODE_MAX_OPERANDS] = {0, 0};
  if (int rc = opcode_read_operands(&p->cursor, op.operand, operand)) return rc;
  return op.run(p, opcode & 0x3F, operand[0], operand[1]);
}

void release_program(cfa_program* p) {
  uint32_t inline_used = p->remembered < CFA_REMEMBER_INLINE ? p->remembered : CFA_REMEMBER_INLINE;
  for (uint32_t i = 0; i < inline_used; ++i) rule_row_release(&p->saved[i]);
  while (p->spilled != nullptr) {
    remember_node* node = p->spilled;
    p->spilled = node->next;
    rule_row_release(&node->row);
    free(node);
  }
  p->remembered = 0;
  rule_row_release(&p->initial);
  rule_row_release(&p->fde_row);
}

// Keeps the CIE's row for the next program of the same CIE when it cannot
// differ there: no instruction of the CIE was location-bound, and the row
// has no register table (whose copy would cost more than a rerun). Without
// memory nothing is kept, and the next program runs the CIE again.
void keep_initial_row(cie_record* cie, const cfa_program* p) {
  if (cie->initial_row != nullptr || p->location_bound || p->initial.table != nullptr) return;
  cfa_row* kept = static_cast<cfa_row*>(malloc(sizeof(cfa_row)));
  if (kept == nullptr) return;
  rule_row_init(kept);
  rule_row_copy(kept, &p->initial);
  cie->initial_row = kept;
}

}  // namespace

const char* dwarf_cfa_name(uint8_t opcode) {
  return (opcode >> 6) != 0 ? kPrimary[opcode >> 6].name : kExtended[opcode].name;
}

int cfa_program_run(cfi_index* index, const fde_record* fde, target_addr pc, cfa_row* row,
                    const arch_desc* arch) {
  cie_record* cie = fde->cie;
  cfa_program p;
  p.index = index;
  p.arch = arch;
  p.cie = cie;
  p.location = fde->pc_begin;
  p.code_align = static_cast<target_addr>(cie->code_align);
  p.data_align = static_cast<target_addr>(cie->data_align);
  p.remembered = 0;
  p.spilled = nullptr;
  p.table_saves = 0;
  p.location_bound = false;
  rule_row_init(&p.initial);
  rule_row_init(&p.fde_row);
  p.current = &p.initial;
  const uint32_t cie_end = static_cast<uint32_t>(cie->cie_end);
  const uint32_t fde_end = static_cast<uint32_t>(fde->fde_end);
  dwarf_cursor_init(&p.cursor, index->reader, static_cast<uint32_t>(cie->instructions_start),
                    cie_end);

  int rc = 0;
  if (cie->initial_row != nullptr && p.location <= pc) {
    // The kept row is what the initial instructions would leave again:
    // they neither look at the location nor leave state behind. Rows with
    // a table are never kept, so neither copy can fail.
    rule_row_copy(&p.initial, cie->initial_row);
    rule_row_copy(&p.fde_row, &p.initial);
    p.current = &p.fde_row;
    dwarf_cursor_seek(&p.cursor, static_cast<uint32_t>(fde->instructions_start), fde_end);
  }
  for (;;) {
    if (p.location > pc) break;
    if (p.current == &p.initial && p.cursor.offset >= cie_end) {
      // The CIE's rules become the start of the FDE's row and stay, as
      // they are now, the target of DW_CFA_restore.
      rc = rule_row_copy(&p.fde_row, &p.initial);
      if (rc != 0) break;
      p.current = &p.fde_row;
      dwarf_cursor_seek(&p.cursor, static_cast<uint32_t>(fde->instructions_start), fde_end);
      keep_initial_row(cie, &p);
    }
    if (p.current == &p.fde_row && p.cursor.offset >= fde_end) break;
    rc = execute(&p);
    if (rc != 0) break;
  }
  rule_row_init(row);
  if (rc == 0) rule_row_move(row, p.current);
  release_program(&p);
  return rc;
}

int cfa_row_apply(cfi_index* index, const mem_reader* memory, const cfa_row* row,
                  uint32_t ra_register, target_regs* regs, bool* finished,
                  const arch_desc* arch) {
  *finished = false;
  // The registers rules apply to: the architecture's (0..15 on i386), all
  // of them in fixed slots of the row.
  const uint32_t applied =
      arch->register_count < RULE_ROW_APPLIED ? arch->register_count : RULE_ROW_APPLIED;
  if (ra_register >= applied) return ZV_ERR_RANGE;
  // Every rule reads the frame's registers, never a value already
  // replaced by an earlier rule of the same row.
  const target_regs frame = *regs;
  target_addr cfa;
  const reg_rule& c = row->cfa;
  if (c.kind == CFA_RULE_REGISTER) {
    if (c.value >= applied) return ZV_ERR_RANGE;
    cfa = frame.r[c.value] + static_cast<target_addr>(c.extra);
  } else if (c.kind == CFA_RULE_EXPRESSION) {
    int rc = dwarf_eval_expression(index, memory, &frame, static_cast<uint32_t>(c.extra - c.value),
                                   static_cast<uint32_t>(c.extra), nullptr, &cfa, arch);
    if (rc != 0) return rc;
  } else {
    return ZV_ERR_UNSUPPORTED;
  }

  bool ra_undefined = false;
  for (uint32_t r = 0; r < applied; ++r) {
    const reg_rule& rule = row->regs[r];
    target_addr value = static_cast<target_addr>(rule.value);
    target_addr address;
    int rc;
    switch (rule.kind) {
      case RULE_UNDEFINED:
        if (r == ra_register) ra_undefined = true;
        break;
      case RULE_OFFSET:
        // Through a local word: a failed read may have copied a prefix.
        rc = mem_reader_read_exact(memory, cfa + value, &address, TARGET_ADDR_SIZE);
        if (rc != 0) return rc;
        regs->r[r] = address;
        break;
      case RULE_VAL_OFFSET:
        regs->r[r] = cfa + value;
        break;
      case RULE_REGISTER:
        if (value >= applied) return ZV_ERR_RANGE;
        regs->r[r] = frame.r[value];
        break;
      case RULE_EXPRESSION:
      case RULE_VAL_EXPRESSION:
        rc = dwarf_eval_expression(index, memory, &frame,
                                   static_cast<uint32_t>(rule.extra - rule.value),
                                   static_cast<uint32_t>(rule.extra), &cfa, &address, arch);
        if (rc != 0) return rc;
        if (rule.kind == RULE_EXPRESSION) {
          rc = mem_reader_read_exact(memory, address, &address, TARGET_ADDR_SIZE);
          if (rc != 0) return rc;
        }
        regs->r[r] = address;
        break;
      default:  // RULE_SAME
        break;
    }
  }
  // Read after all rules ran: the return-address register's own rule
  // decides the return address.
  target_addr ra = ra_undefined ? 0 : regs->r[ra_register];
  regs->r[arch->pc_reg] = ra;
  regs->r[arch->sp_reg] = cfa;
#if TARGET_ADDR_BITS == 64
  // Whether the return address just recovered was signed: the state of
  // this frame's row, not a register the caller inherits. The walker
  // strips every return address alike, so nothing below depends on it.
  if (arch->pointer_auth) regs->r[ARM64_REG_RA_SIGN_STATE] = row->ra_sign_state;
#endif
  *finished = ra == 0;
  return 0;
}

int cfi_step(cfi_index* index, const mem_reader* memory, target_regs* regs, target_addr pc,
             bool* finished, const arch_desc* arch) {
  *finished = false;
  uint32_t ra_register = 0;
  if (const cfa_row* kept = cfa_row_cache_find(index->id, pc, &ra_register)) {
    return cfa_row_apply(index, memory, kept, ra_register, regs, finished, arch);
  }
  fde_record* fde;
  int rc = cfi_search_fde(index, pc, &fde);
  if (rc != 0) return rc;
  cfa_row row;
  rc = cfa_program_run(index, fde, pc, &row, arch);
  if (rc == 0) {
    ra_register = static_cast<uint32_t>(fde->cie->ra_register);
    cfa_row_cache_keep(index->id, pc, &row, ra_register);
    rc = cfa_row_apply(index, memory, &row, ra_register, regs, finished, arch);
  } else if (rc != ZV_ERR_NO_MEMORY) {
    // Whatever broke the program, there is no rule row for pc: the same
    // outcome for the caller as no FDE. Running out of memory is not.
    rc = ZV_ERR_NOT_FOUND;
  }
  rule_row_release(&row);
  fde_record_release(fde);
  return rc;
}
