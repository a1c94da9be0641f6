// The architecture descriptor: what the dumper knows of the crashed
// process's instruction set, as one constant table per architecture. The
// register set (target_regs.h) holds registers by DWARF number; this table
// says which numbers are the pc, the stack pointer and the return address,
// how the report names and orders them, how a signal frame and the
// kernel's register set lay them out, and how a frame without call-frame
// information is left.
//
// A binary reads processes of its own ABI only, so each build carries the
// architectures of its width: the i386 build the i386 table alone, the
// 64-bit builds x86_64 and arm64. arch_desc_own() is the binary's; a test
// (or an offline unwind of another machine's snapshot) may hand another of
// the build's tables to the unwinder. The tables are constant and nothing
// here logs or allocates: all of it is safe in a signal handler.
#ifndef ZV_DUMPER_MEMORY_ARCH_DESC_H
#define ZV_DUMPER_MEMORY_ARCH_DESC_H

#include <stdint.h>

#include "dumper/memory/target_address.h"
#include "dumper/memory/target_regs.h"

// Registers in one row of the registers record.
#define ARCH_ROW_MAX_REGISTERS 4
// Rows of the registers record (arm64: x0-x27 in seven, then x28-x30, then
// sp pc pstate).
#define ARCH_MAX_ROWS 9
// Registers memory near looks around (arm64: x0-x30, sp, pc).
#define ARCH_MAX_NEAR 33
// Signal-return trampolines one architecture knows.
#define ARCH_MAX_SIGFRAMES 2
// Bytes a trampoline is recognised by.
#define ARCH_SIGFRAME_CODE_MAX 9
// Words of a saved context or a kernel register set read whole (arm64's
// NT_PRSTATUS: x0-x30, sp, pc, pstate).
#define ARCH_MAX_CONTEXT_WORDS 34

struct arch_register {
  const char* name;  // as the report prints it ("eax", "x0", "pstate")
  uint8_t slot;      // in target_regs
};

struct arch_register_row {
  uint8_t count;
  arch_register regs[ARCH_ROW_MAX_REGISTERS];
};

// Where registers lie in a block of address-sized words: a saved signal
// context or the kernel's register set. Slots 0 to slots - 1 of the set
// take word slot_word[s] each; the others are not in the block.
struct arch_word_layout {
  uint8_t words;  // words in the block, read whole: a block cut short is not trusted
  uint8_t slots;
  uint8_t slot_word[TARGET_REGS_COUNT];
};

// How a signal-return trampoline finds the interrupted registers.
enum arch_context_kind : uint8_t {
  // The context lies at sp + context_offset.
  ARCH_CONTEXT_AT_SP = 0,
  // The word at sp + pointer_offset points at the ucontext; the context
  // lies context_offset bytes into it.
  ARCH_CONTEXT_BY_POINTER = 1,
};

// A signal-return trampoline: the code at the pc the handler returned to,
// and the saved registers the kernel left on the stack for it.
struct arch_sigframe {
  uint8_t code_size;
  uint8_t code[ARCH_SIGFRAME_CODE_MAX];
  uint8_t kind;  // arch_context_kind
  uint16_t pointer_offset;
  uint16_t context_offset;
  arch_word_layout context;
};

// What the walker does at a frame that no call-frame information covers.
enum arch_no_cfi_rule : uint8_t {
  // The word at sp is the return address (x86: the call pushed it last).
  ARCH_NO_CFI_STACK_WORD = 0,
  // The link register (ra_reg) is the return address, on the first frame
  // only (arm64: only a leaf that has not saved it still holds it there).
  ARCH_NO_CFI_LINK_REGISTER = 1,
};

struct arch_desc {
  const char* abi;               // the header's "ABI: '...'"
  uint16_t e_machine;            // EM_386, EM_X86_64, EM_AARCH64
  uint8_t register_count;        // slots 0..count-1 that rules and expressions may name
  uint8_t pc_reg;                // DWARF number of the pc
  uint8_t sp_reg;                // of the stack pointer (the CFA lands there)
  uint8_t ra_reg;                // the return-address column compilers use
  uint8_t name_width;            // register names are padded to this in the record
  uint8_t row_count;
  arch_register_row rows[ARCH_MAX_ROWS];   // the registers record
  uint8_t near_count;
  arch_register near[ARCH_MAX_NEAR];       // memory near, in this order
  // A return address points after its call; the call lies this many bytes
  // before it (1 on x86: a call has no fixed length; 4 on arm64).
  uint8_t return_address_adjust;
  uint8_t no_cfi_rule;           // arch_no_cfi_rule
  // DW_CFA_AARCH64_negate_ra_state (0x2d) is a valid instruction: return
  // addresses may carry a pointer-authentication code.
  bool pointer_auth;
  uint8_t sigframe_count;
  arch_sigframe sigframes[ARCH_MAX_SIGFRAMES];
  // The registers of another thread: NT_PRSTATUS of PTRACE_GETREGSET (on
  // i386 the same struct from PTRACE_GETREGS); `size` bytes exactly.
  uint16_t prstatus_size;
  arch_word_layout prstatus;
  // Memory near a register is shown when its 256-byte window starts at
  // 0x1000 + at most this: the window stays below the end of user space.
  target_addr memory_near_span;
};

// The binary's own architecture.
const arch_desc* arch_desc_own();

// The build's table for an ELF e_machine, or null when the build carries
// none for it.
const arch_desc* arch_desc_for_machine(uint16_t e_machine);

// The trampoline whose code starts `code` (`size` bytes readable there),
// or null.
const arch_sigframe* arch_match_sigframe(const arch_desc* arch, const uint8_t* code,
                                         uint32_t size);

// Copies the registers a layout holds from `words` (layout->words of them)
// into regs; the slots it does not fill stay as they are.
void arch_regs_from_words(const arch_word_layout* layout, const target_addr* words,
                          target_regs* regs);

#endif
