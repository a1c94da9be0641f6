// The DWARF expression evaluator for call-frame information: the small
// stack machine of DW_CFA_def_cfa_expression, DW_CFA_expression and
// DW_CFA_val_expression. It supports the arithmetic, stack, control-flow,
// constant, register-relative and dereference operations that CFI uses;
// operations that need debugging context (frame base, object address,
// TLS, calls, pieces, implicit and stack values, DW_OP_regN) are rejected.
//
// The evaluator only reads through the index's reader: nothing is
// allocated, nothing is logged, and the index is left as it was.
#ifndef ZV_DUMPER_UNWIND_DWARF_OP_H
#define ZV_DUMPER_UNWIND_DWARF_OP_H

#include <stdint.h>

#include "dumper/memory/regs_x86.h"

struct cfi_index;
struct mem_reader;

// Entries of the evaluation stack (32-bit values).
#define DWARF_OP_STACK_MAX 64
// Operations one expression may execute; the next one fails with
// ZV_ERR_RANGE, which bounds loops made with DW_OP_skip and DW_OP_bra.
#define DWARF_OP_MAX_OPERATIONS 1001

// Evaluates the expression at reader offsets [start, end) of the index's
// section (a branch may continue before start; nothing at or past end is
// read), reading registers from `regs` (only 0 to 15 can be named) and
// the crashed process's memory through `memory` (offset = address) for
// DW_OP_deref and DW_OP_deref_size. `initial`, when not null, is pushed before the first
// operation. Arithmetic is 32-bit and wraps.
//
// Returns 0 with *result = the top of the stack when the cursor reaches
// end, or the first failure:
//   ZV_ERR_NO_ROOM      a push onto a full stack; DW_OP_neg, DW_OP_not and
//                       DW_OP_plus_uconst on a full stack
//   ZV_ERR_RANGE        1001 operations ran and the expression goes on
//   ZV_ERR_MISSING      fewer entries than the operation's minimum depth; a
//                       failed read of the expression, an operand or memory;
//                       an operand that reaches end (it is not part of this
//                       expression, whatever the reader holds there)
//   ZV_ERR_BAD_DATA     division or modulo by zero, DW_OP_pick index out of
//                       range, a register above 15, DW_OP_deref_size size
//                       outside 1..4, an empty stack at the end
//   ZV_ERR_UNSUPPORTED  an operation outside the supported set
int dwarf_eval_expression(const cfi_index* index, const mem_reader* memory, const regs_x86* regs,
                          uint32_t start, uint32_t end, const uint32_t* initial,
                          uint32_t* result);

// Name of a supported operation ("DW_OP_breg4"), or null for an unsupported
// opcode.
const char* dwarf_op_name(uint8_t opcode);

#endif
