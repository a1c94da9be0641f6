#include "dumper/memory/arch_desc.h"

#include <string.h>

namespace {

// Whether a table is whole: every register it names is a slot of the set
// that rules may reach, and every word a layout takes lies in its block.
constexpr bool layout_fits(const arch_word_layout& layout) {
  if (layout.words > ARCH_MAX_CONTEXT_WORDS || layout.slots > TARGET_REGS_COUNT) return false;
  for (uint32_t s = 0; s < layout.slots; ++s) {
    if (layout.slot_word[s] >= layout.words) return false;
  }
  return true;
}

constexpr bool table_fits(const arch_desc& arch) {
  if (arch.register_count > TARGET_REGS_COUNT || arch.pc_reg >= arch.register_count ||
      arch.sp_reg >= arch.register_count || arch.ra_reg >= arch.register_count) {
    return false;
  }
  if (arch.row_count > ARCH_MAX_ROWS) return false;
  for (uint32_t i = 0; i < arch.row_count; ++i) {
    if (arch.rows[i].count == 0 || arch.rows[i].count > ARCH_ROW_MAX_REGISTERS) return false;
    for (uint32_t j = 0; j < arch.rows[i].count; ++j) {
      if (arch.rows[i].regs[j].slot >= TARGET_REGS_COUNT) return false;
    }
  }
  for (uint32_t i = 0; i < arch.near_count; ++i) {
    if (arch.near[i].slot >= TARGET_REGS_COUNT) return false;
  }
  for (uint32_t i = 0; i < arch.sigframe_count; ++i) {
    if (!layout_fits(arch.sigframes[i].context)) return false;
  }
  return layout_fits(arch.prstatus) &&
         arch.prstatus.words * TARGET_ADDR_SIZE == arch.prstatus_size;
}

#if TARGET_ADDR_BITS == 32

constexpr uint16_t kEmI386 = 3;  // ELF machine numbers, as <elf.h> has them

// i386 DWARF numbers: eax ecx edx ebx esp ebp esi edi eip = 0..8.
enum : uint8_t { EAX = 0, ECX, EDX, EBX, ESP, EBP, ESI, EDI, EIP };

// The kernel's sigcontext (and the rt frame's machine context, which has
// the same layout): gs fs es ds edi esi ebp esp ebx edx ecx eax trapno err
// eip cs eflags esp_at_signal ss, then fpstate oldmask cr2. Word per slot
// eax..eip.
#define I386_SIGCONTEXT_WORDS {11, 10, 9, 8, 7, 6, 5, 4, 14}

constexpr arch_desc kI386 = {
    "x86",
    kEmI386,
    16,  // the rules of registers 0..15 apply; 16 and up have no value in a crash
    EIP,
    ESP,
    EIP,
    3,
    3,
    {
        {4, {{"eax", EAX}, {"ebx", EBX}, {"ecx", ECX}, {"edx", EDX}}},
        {2, {{"edi", EDI}, {"esi", ESI}}},
        {3, {{"ebp", EBP}, {"esp", ESP}, {"eip", EIP}}},
    },
    9,
    {{"eax", EAX}, {"ebx", EBX}, {"ecx", ECX}, {"edx", EDX}, {"edi", EDI}, {"esi", ESI},
     {"ebp", EBP}, {"esp", ESP}, {"eip", EIP}},
    1,
    ARCH_NO_CFI_STACK_WORD,
    false,
    2,
    {
        // sigreturn: pop %eax; mov $119,%eax; int $0x80. The sigcontext
        // follows the signal number on the stack (76 bytes: up to ss).
        {8, {0x58, 0xB8, 0x77, 0x00, 0x00, 0x00, 0xCD, 0x80}, ARCH_CONTEXT_AT_SP, 0, 4,
         {19, 9, I386_SIGCONTEXT_WORDS}},
        // rt_sigreturn: mov $173,%eax; int $0x80. The frame holds a pointer
        // to the ucontext, whose machine context lies 20 bytes in; it is
        // read whole (88 bytes).
        {7, {0xB8, 0xAD, 0x00, 0x00, 0x00, 0xCD, 0x80}, ARCH_CONTEXT_BY_POINTER, 8, 20,
         {22, 9, I386_SIGCONTEXT_WORDS}},
    },
    // user_regs_struct: ebx ecx edx esi edi ebp eax ds es fs gs orig_eax eip
    // cs eflags esp ss.
    68,
    {17, 9, {6, 1, 2, 0, 15, 5, 3, 4, 12}},
    0xFFFEEF00u,
};

#undef I386_SIGCONTEXT_WORDS
static_assert(table_fits(kI386), "the i386 table");

const arch_desc* const kTables[] = {&kI386};

#else

constexpr uint16_t kEmX86_64 = 62;  // ELF machine numbers, as <elf.h> has them
constexpr uint16_t kEmAarch64 = 183;

enum : uint8_t {
  RAX = X86_64_REG_RAX, RDX, RCX, RBX, RSI, RDI, RBP, RSP,
  R8, R9, R10, R11, R12, R13, R14, R15, RIP,
};
static_assert(static_cast<int>(RIP) == X86_64_REG_RIP, "x86_64 numbering");

// The ucontext's machine context: gregs REG_R8 ... REG_R15, REG_RDI,
// REG_RSI, REG_RBP, REG_RBX, REG_RDX, REG_RAX, REG_RCX, REG_RSP, REG_RIP,
// REG_EFL, REG_CSGSFS, REG_ERR, REG_TRAPNO, REG_OLDMASK, REG_CR2. Word per
// slot rax..rip.
#define X86_64_GREGS_WORDS {13, 12, 14, 11, 9, 8, 10, 15, 0, 1, 2, 3, 4, 5, 6, 7, 16}

constexpr arch_desc kX86_64 = {
    "x86_64",
    kEmX86_64,
    17,  // rax..rip; the vector registers have no value in a crash
    RIP,
    RSP,
    RIP,
    3,
    5,
    {
        {4, {{"rax", RAX}, {"rbx", RBX}, {"rcx", RCX}, {"rdx", RDX}}},
        {2, {{"rsi", RSI}, {"rdi", RDI}}},
        {4, {{"r8", R8}, {"r9", R9}, {"r10", R10}, {"r11", R11}}},
        {4, {{"r12", R12}, {"r13", R13}, {"r14", R14}, {"r15", R15}}},
        {3, {{"rip", RIP}, {"rbp", RBP}, {"rsp", RSP}}},
    },
    17,
    {{"rax", RAX}, {"rbx", RBX}, {"rcx", RCX}, {"rdx", RDX}, {"rsi", RSI}, {"rdi", RDI},
     {"r8", R8}, {"r9", R9}, {"r10", R10}, {"r11", R11}, {"r12", R12}, {"r13", R13},
     {"r14", R14}, {"r15", R15}, {"rip", RIP}, {"rbp", RBP}, {"rsp", RSP}},
    1,
    ARCH_NO_CFI_STACK_WORD,
    false,
    1,
    {
        // __restore_rt (glibc and bionic): mov $15,%rax; syscall. The
        // ucontext is at sp, its gregs 40 bytes in (after uc_flags, uc_link
        // and uc_stack); all 23 are read. The vdso has no trampoline.
        {9, {0x48, 0xC7, 0xC0, 0x0F, 0x00, 0x00, 0x00, 0x0F, 0x05}, ARCH_CONTEXT_AT_SP, 0, 40,
         {23, 17, X86_64_GREGS_WORDS}},
    },
    // user_regs_struct: r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi
    // rdi orig_rax rip cs eflags rsp ss fs_base gs_base ds es fs gs.
    216,
    {27, 17, {10, 12, 11, 5, 13, 14, 4, 19, 9, 8, 7, 6, 3, 2, 1, 0, 16}},
    // User space ends at 2^47 with 4-level paging.
    (target_addr{1} << 47) - 256 - 0x1000,
};

#undef X86_64_GREGS_WORDS
static_assert(table_fits(kX86_64), "the x86_64 table");

// x0..x30, sp, pc, pstate: words 0..33 of both the signal frame's
// sigcontext (from regs[0]) and user_pt_regs.
#define ARM64_WORDS_IN_ORDER                                                                 \
  {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,                       \
   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33}

constexpr arch_desc kArm64 = {
    "arm64",
    kEmAarch64,
    35,  // x0..x30, sp, pc, and RA_SIGN_STATE (34)
    ARM64_REG_PC,
    ARM64_REG_SP,
    ARM64_REG_LR,
    4,
    9,
    {
        {4, {{"x0", 0}, {"x1", 1}, {"x2", 2}, {"x3", 3}}},
        {4, {{"x4", 4}, {"x5", 5}, {"x6", 6}, {"x7", 7}}},
        {4, {{"x8", 8}, {"x9", 9}, {"x10", 10}, {"x11", 11}}},
        {4, {{"x12", 12}, {"x13", 13}, {"x14", 14}, {"x15", 15}}},
        {4, {{"x16", 16}, {"x17", 17}, {"x18", 18}, {"x19", 19}}},
        {4, {{"x20", 20}, {"x21", 21}, {"x22", 22}, {"x23", 23}}},
        {4, {{"x24", 24}, {"x25", 25}, {"x26", 26}, {"x27", 27}}},
        {3, {{"x28", 28}, {"x29", 29}, {"x30", 30}}},
        {3, {{"sp", ARM64_REG_SP}, {"pc", ARM64_REG_PC}, {"pstate", ARM64_REG_PSTATE}}},
    },
    33,
    {{"x0", 0},   {"x1", 1},   {"x2", 2},   {"x3", 3},   {"x4", 4},   {"x5", 5},
     {"x6", 6},   {"x7", 7},   {"x8", 8},   {"x9", 9},   {"x10", 10}, {"x11", 11},
     {"x12", 12}, {"x13", 13}, {"x14", 14}, {"x15", 15}, {"x16", 16}, {"x17", 17},
     {"x18", 18}, {"x19", 19}, {"x20", 20}, {"x21", 21}, {"x22", 22}, {"x23", 23},
     {"x24", 24}, {"x25", 25}, {"x26", 26}, {"x27", 27}, {"x28", 28}, {"x29", 29},
     {"x30", 30}, {"sp", ARM64_REG_SP}, {"pc", ARM64_REG_PC}},
    4,
    ARCH_NO_CFI_LINK_REGISTER,
    true,
    1,
    {
        // The vdso's __kernel_rt_sigreturn: mov x8,#139; svc #0. siginfo
        // (128 bytes) is at sp, the ucontext after it, and its sigcontext's
        // regs[0] 184 bytes further: x0 at sp + 312.
        {8, {0x68, 0x11, 0x80, 0xD2, 0x01, 0x00, 0x00, 0xD4}, ARCH_CONTEXT_AT_SP, 0, 312,
         {34, 34, ARM64_WORDS_IN_ORDER}},
    },
    // user_pt_regs: regs[31], sp, pc, pstate.
    272,
    {34, 34, ARM64_WORDS_IN_ORDER},
    // 48-bit virtual addresses.
    (target_addr{1} << 48) - 256 - 0x1000,
};

#undef ARM64_WORDS_IN_ORDER
static_assert(table_fits(kArm64), "the arm64 table");

const arch_desc* const kTables[] = {&kX86_64, &kArm64};

#endif

}  // namespace

const arch_desc* arch_desc_own() {
#if defined(__i386__)
  return &kI386;
#elif defined(__x86_64__)
  return &kX86_64;
#elif defined(__aarch64__)
  return &kArm64;
#else
#error "no architecture descriptor for this build"
#endif
}

const arch_desc* arch_desc_for_machine(uint16_t e_machine) {
  for (const arch_desc* arch : kTables) {
    if (arch->e_machine == e_machine) return arch;
  }
  return nullptr;
}

const arch_sigframe* arch_match_sigframe(const arch_desc* arch, const uint8_t* code,
                                         uint32_t size) {
  for (uint32_t i = 0; i < arch->sigframe_count; ++i) {
    const arch_sigframe* frame = &arch->sigframes[i];
    if (size >= frame->code_size && memcmp(code, frame->code, frame->code_size) == 0) return frame;
  }
  return nullptr;
}

void arch_regs_from_words(const arch_word_layout* layout, const target_addr* words,
                          target_regs* regs) {
  for (uint32_t slot = 0; slot < layout->slots; ++slot) {
    regs->r[slot] = words[layout->slot_word[slot]];
  }
}
