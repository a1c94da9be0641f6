// The CFA program interpreter: one unwinding step through one cfi_index.
// It finds the FDE of the pc, runs the CIE's initial instructions and then
// the FDE's instructions up to the pc to get the rule row that holds
// there, and from the row computes the CFA and the caller's registers.
//
// Registers are target_regs slots in the DWARF numbering of the
// architecture descriptor; rules are applied to the descriptor's registers
// (slots 0 to 15 on i386), and saved registers are address-sized words. A step allocates nothing for ordinary programs (rows and
// the first few remembered states live in the step's frame) and releases
// whatever it did allocate before it returns; nothing carries over between
// steps but the index's CIE cache. The first program of a CIE leaves the
// row of the CIE's initial instructions in its cie_record when that row
// cannot differ for another FDE (no advance, set_loc, remember_state or
// restore_state among them, no register table); later programs of that
// CIE start from a copy of it, with the same result as a rerun.
//
// Logging: "DWARF: PC is moving backwards" (DW_CFA_set_loc to a lower
// location) and "DWARF: attempt to restore without remember"
// (DW_CFA_restore_state with nothing remembered), both at warning priority,
// are the only output; every failure is silent.
//
// Single thread: the step fills the index's CIE cache (and a CIE's kept
// initial row) and must not run concurrently with any other use of the
// same index.
#ifndef ZV_DUMPER_UNWIND_DWARF_CFA_H
#define ZV_DUMPER_UNWIND_DWARF_CFA_H

#include <stdint.h>

#include "dumper/cfi/rule_row.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/memory/target_regs.h"

struct cfi_index;
struct mem_reader;
struct fde_record;

// Remembered states kept in the step's own frame; deeper nesting of
// DW_CFA_remember_state allocates one saved row per level.
#define CFA_REMEMBER_INLINE 4

// Deepest DW_CFA_remember_state nesting a program may reach; one more
// remember fails the program (ZV_ERR_NOT_FOUND from the step). Compilers
// nest one or two levels; each level costs a saved row, over a megabyte
// for a row with a register table.
#define CFA_REMEMBER_MAX 16

// Saves of a row with a register table (each a copy of the whole table)
// that one program may make; the next one fails the program. Only
// hand-made programs name enough high registers to get a table, and a run
// of remember/restore pairs over one would otherwise copy a megabyte per
// pair.
#define CFA_TABLE_SAVES_MAX 64

// One step from the frame whose registers are `regs` and whose pc is `pc`
// (its rel_pc, lowered by 1 for a return address by the caller), reading
// the crashed process's memory (saved registers, expression dereferences)
// through `memory`, whose offsets are addresses.
// `arch` is the architecture the registers and the program are of (the
// binary's own unless a test or an offline unwind says otherwise).
// On 0, regs holds the caller's registers: the pc slot (eip, 8, on i386)
// the return address, the stack pointer's (esp, 4) the CFA, and the other
// slots as their rules say; with pointer authentication, the
// RA_SIGN_STATE slot (34) says whether the return address was signed (the
// row's DW_CFA_AARCH64_negate_ra_state toggles, from 0). *finished is true
// when the return address is 0 (no caller). Otherwise:
//   ZV_ERR_NOT_FOUND    no FDE covers pc, or the CFA program failed (an
//                       unreadable or invalid instruction, a register above
//                       65534, a CFA offset or register change without a
//                       register CFA; DW_CFA_AARCH64_negate_ra_state where
//                       the architecture has no pointer authentication);
//                       cfa_program_run tells which
//   ZV_ERR_NO_MEMORY    a record, a rule table or a remembered state could
//                       not be allocated, in the search or in the program
//   ZV_ERR_RANGE        the CFA register or a RULE_REGISTER source is not one
//                       rules apply to (above 15 on i386)
//   ZV_ERR_MISSING      a memory read of the crashed process failed
//   ZV_ERR_UNSUPPORTED  the row defines no CFA
//   others              the expression evaluator's codes (dwarf_op.h)
// After a failure regs may be partly updated; *finished is false.
int cfi_step(cfi_index* index, const mem_reader* memory, target_regs* regs, target_addr pc,
             bool* finished, const arch_desc* arch = arch_desc_own());

// Runs the CIE's initial instructions and the FDE's instructions while the
// location is at most pc, leaving the row that holds at pc in *row (which
// need not be initialised; the caller releases it with rule_row_release).
// The CIE's instructions are read within the CIE, the FDE's within the
// FDE. 0, or the code of what ended the program (*row is then empty):
//   ZV_ERR_MISSING     an instruction or operand cut by its entry's end or
//                      by the reader
//   ZV_ERR_BAD_DATA    an invalid opcode (0x2d is one unless `arch` has
//                      pointer authentication); a CFA offset or register
//                      change without a register CFA
//   ZV_ERR_RANGE       a register above 65534; a block past 32-bit offsets
//   ZV_ERR_NO_MEMORY   a rule table or a remembered state
int cfa_program_run(cfi_index* index, const fde_record* fde, target_addr pc, cfa_row* row,
                    const arch_desc* arch = arch_desc_own());

// Computes the caller's registers from the row, as cfi_step describes:
// every rule reads the registers as they were on entry, writes go to regs
// in register order, and the first failure is returned at once, leaving
// the registers already written changed. `ra_register` is the CIE's
// return-address register (one rules do not apply to: ZV_ERR_RANGE).
int cfa_row_apply(cfi_index* index, const mem_reader* memory, const cfa_row* row,
                  uint32_t ra_register, target_regs* regs, bool* finished,
                  const arch_desc* arch = arch_desc_own());

// Name of a CFA instruction ("DW_CFA_def_cfa"; the three with an operand in
// the low six bits by their high bits), or null for an invalid opcode.
const char* dwarf_cfa_name(uint8_t opcode);

#endif
