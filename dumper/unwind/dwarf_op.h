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

#include "dumper/memory/arch_desc.h"
#include "dumper/memory/target_regs.h"

struct cfi_index;
struct mem_reader;

// Entries of the evaluation stack (values of the address width).
#define DWARF_OP_STACK_MAX 64
// Operations one expression may execute; the next one fails with
// ZV_ERR_RANGE, which bounds loops made with DW_OP_skip and DW_OP_bra.
#define DWARF_OP_MAX_OPERATIONS 1001

// Evaluates the expression at reader offsets [start, end) of the index's
// section (a branch may continue before start; nothing at or past end is
// read), reading registers from `regs` (only those below the
// architecture's register count and RULE_ROW_APPLIED can be named: 0 to 15
// on i386) and the crashed process's memory through `memory` (offset =
// address) for DW_OP_deref (an address-sized word) and DW_OP_deref_size.
// `initial`, when not null, is pushed before the first operation.
// Arithmetic is of the address width (32-bit in the i386 build) and wraps.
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
//                       range, a register that cannot be named,
//                       DW_OP_deref_size size outside 1..TARGET_ADDR_SIZE,
//                       an empty stack at the end
//   ZV_ERR_UNSUPPORTED  an operation outside the supported set
int dwarf_eval_expression(const cfi_index* index, const mem_reader* memory,
                          const target_regs* regs, uint32_t start, uint32_t end,
                          const target_addr* initial, target_addr* result,
                          const arch_desc* arch = arch_desc_own());

// Name of a supported operation ("DW_OP_breg4"), or null for an unsupported
// opcode.
const char* dwarf_op_name(uint8_t opcode);

#endif
