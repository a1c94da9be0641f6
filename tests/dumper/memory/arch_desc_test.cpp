// The architecture descriptors against the C library's and the kernel's
// own headers: where user_regs_struct (NT_PRSTATUS, PTRACE_GETREGS) and the
// signal frame's machine context (REG_* of <sys/ucontext.h>) keep each
// register of the build's architecture, and that the trampoline bytes are
// in the C library this test runs on. The i386 build also checks its table
// against the names and order the i386 report has always had.
#include "dumper/memory/arch_desc.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <signal.h>
#include <string.h>
#include <sys/ucontext.h>
#include <sys/user.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dumper/memory/regs_x86.h"

namespace {

// The slot of the register named `name` in the registers record's rows.
int row_slot(const arch_desc* arch, const char* name) {
  for (uint32_t i = 0; i < arch->row_count; ++i) {
    for (uint32_t j = 0; j < arch->rows[i].count; ++j) {
      if (strcmp(arch->rows[i].regs[j].name, name) == 0) return arch->rows[i].regs[j].slot;
    }
  }
  return -1;
}

struct Where {
  const char* name;
  size_t user_regs_offset;  // offsetof(user_regs_struct, ...)
  int greg;                 // REG_* of the machine context
};

// Checks both layouts of the own descriptor: the register named `name` in
// the record sits in the slot whose NT_PRSTATUS word and context word are
// the headers' for it.
void expect_layouts(const std::vector<Where>& where) {
  const arch_desc* arch = arch_desc_own();
  EXPECT_EQ(arch->prstatus_size, sizeof(user_regs_struct));
  ASSERT_GE(arch->sigframe_count, 1);
  for (const Where& w : where) {
    SCOPED_TRACE(w.name);
    int slot = row_slot(arch, w.name);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, arch->prstatus.slots);
    EXPECT_EQ(arch->prstatus.slot_word[slot] * sizeof(long), w.user_regs_offset);
    for (uint32_t i = 0; i < arch->sigframe_count; ++i) {
      EXPECT_EQ(arch->sigframes[i].context.slot_word[slot], w.greg) << i;
    }
  }
}

#if !defined(__aarch64__)
// The C library's file, as this process has it mapped (by its mapping, not
// by a symbol: the sanitizers' runtime stands in for libc's functions).
std::vector<uint8_t> libc_bytes() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.size() < 10 || path.compare(path.size() - 10, 10, "/libc.so.6") != 0) continue;
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  return {};
}

bool contains(const std::vector<uint8_t>& hay, const uint8_t* needle, size_t n) {
  for (size_t i = 0; i + n <= hay.size(); ++i) {
    if (memcmp(&hay[i], needle, n) == 0) return true;
  }
  return false;
}
#endif

#if defined(__x86_64__)

TEST(ArchDesc, X86_64RegistersLieWhereTheHeadersPutThem) {
#define W(reg, greg) {#reg, offsetof(user_regs_struct, reg), greg}
  expect_layouts({W(rax, REG_RAX), W(rbx, REG_RBX), W(rcx, REG_RCX), W(rdx, REG_RDX),
                  W(rsi, REG_RSI), W(rdi, REG_RDI), W(rbp, REG_RBP), W(rsp, REG_RSP),
                  W(r8, REG_R8),   W(r9, REG_R9),   W(r10, REG_R10), W(r11, REG_R11),
                  W(r12, REG_R12), W(r13, REG_R13), W(r14, REG_R14), W(r15, REG_R15),
                  W(rip, REG_RIP)});
#undef W
  const arch_desc* arch = arch_desc_own();
  const arch_sigframe& frame = arch->sigframes[0];
  // The handler returns to the ucontext at sp: its gregs, all of them.
  EXPECT_EQ(frame.kind, ARCH_CONTEXT_AT_SP);
  EXPECT_EQ(frame.context_offset, offsetof(ucontext_t, uc_mcontext.gregs));
  EXPECT_EQ(frame.context.words * sizeof(greg_t), sizeof(gregset_t));
  EXPECT_EQ(arch->e_machine, 62);  // EM_X86_64
  EXPECT_STREQ(arch->abi, "x86_64");
  // 4-level paging: user space ends at 2^47, and the last window fits.
  EXPECT_EQ(0x1000 + arch->memory_near_span + 256, target_addr{1} << 47);
}

TEST(ArchDesc, TheBuildCarriesArm64ForOfflineUnwinds) {
  const arch_desc* arm64 = arch_desc_for_machine(183);
  ASSERT_NE(arm64, nullptr);
  EXPECT_STREQ(arm64->abi, "arm64");
  EXPECT_EQ(arm64->prstatus_size, 272);
  EXPECT_EQ(arm64->ra_reg, 30);
  EXPECT_TRUE(arm64->pointer_auth);
  EXPECT_EQ(arm64->return_address_adjust, 4);
  EXPECT_EQ(arm64->no_cfi_rule, ARCH_NO_CFI_LINK_REGISTER);
  EXPECT_EQ(arch_desc_for_machine(3), nullptr);  // no i386 in a 64-bit build
}

#elif defined(__aarch64__)

// The word of a register in the signal frame's sigcontext, counted from
// regs[0] (where the trampoline's context starts).
constexpr int context_word(size_t mcontext_offset) {
  return static_cast<int>((mcontext_offset - offsetof(mcontext_t, regs)) / 8);
}

TEST(ArchDesc, Arm64RegistersLieWhereTheHeadersPutThem) {
  std::vector<Where> where;
  static const char* const kNames[31] = {
      "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10",
      "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21",
      "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30"};
  for (int n = 0; n < 31; ++n) {
    where.push_back({kNames[n], offsetof(user_regs_struct, regs) + 8 * n,
                     context_word(offsetof(mcontext_t, regs) + 8 * n)});
  }
  where.push_back({"sp", offsetof(user_regs_struct, sp), context_word(offsetof(mcontext_t, sp))});
  where.push_back({"pc", offsetof(user_regs_struct, pc), context_word(offsetof(mcontext_t, pc))});
  where.push_back(
      {"pstate", offsetof(user_regs_struct, pstate), context_word(offsetof(mcontext_t, pstate))});
  expect_layouts(where);
  const arch_desc* arch = arch_desc_own();
  EXPECT_EQ(arch->e_machine, 183);  // EM_AARCH64
  EXPECT_STREQ(arch->abi, "arm64");
  EXPECT_EQ(arch->prstatus_size, 272);
  // 48-bit virtual addresses: the last window ends at 2^48.
  EXPECT_EQ(0x1000 + arch->memory_near_span + 256, target_addr{1} << 48);
  // The registers record: x0-x27 four to a row, then x28-x30, sp pc pstate.
  std::string rows;
  for (uint32_t i = 0; i < arch->row_count; ++i) {
    for (uint32_t j = 0; j < arch->rows[i].count; ++j) rows += std::string(" ") + arch->rows[i].regs[j].name;
    rows += "/";
  }
  EXPECT_EQ(rows,
            " x0 x1 x2 x3/ x4 x5 x6 x7/ x8 x9 x10 x11/ x12 x13 x14 x15/ x16 x17 x18 x19/"
            " x20 x21 x22 x23/ x24 x25 x26 x27/ x28 x29 x30/ sp pc pstate/");
}

#elif defined(__i386__)

TEST(ArchDesc, I386RegistersLieWhereTheHeadersPutThem) {
#define W(reg, greg) {#reg, offsetof(user_regs_struct, reg), greg}
  expect_layouts({W(eax, REG_EAX), W(ebx, REG_EBX), W(ecx, REG_ECX), W(edx, REG_EDX),
                  W(edi, REG_EDI), W(esi, REG_ESI), W(ebp, REG_EBP), W(esp, REG_ESP),
                  W(eip, REG_EIP)});
#undef W
  const arch_desc* arch = arch_desc_own();
  // The rt frame's machine context lies in the ucontext where glibc has it.
  ASSERT_EQ(arch->sigframe_count, 2);
  EXPECT_EQ(arch->sigframes[1].kind, ARCH_CONTEXT_BY_POINTER);
  EXPECT_EQ(arch->sigframes[1].context_offset, offsetof(ucontext_t, uc_mcontext));
  EXPECT_EQ(arch_desc_for_machine(62), nullptr);  // nothing 64-bit in the i386 build
}

TEST(ArchDesc, TheI386TableIsTheReportsOwn) {
  const arch_desc* arch = arch_desc_own();
  EXPECT_STREQ(arch->abi, "x86");
  EXPECT_EQ(arch->e_machine, 3);  // EM_386
  EXPECT_EQ(arch->pc_reg, X86_REG_EIP);
  EXPECT_EQ(arch->sp_reg, X86_REG_ESP);
  EXPECT_EQ(arch->ra_reg, X86_REG_EIP);
  EXPECT_EQ(arch->register_count, 16);
  EXPECT_EQ(arch->memory_near_span, 0xFFFEEF00u);
  EXPECT_EQ(arch->return_address_adjust, 1);
  EXPECT_EQ(arch->no_cfi_rule, ARCH_NO_CFI_STACK_WORD);
  EXPECT_FALSE(arch->pointer_auth);
  // Memory near: the record's names and order.
  ASSERT_EQ(arch->near_count, REGISTER_NAME_COUNT);
  for (int i = 0; i < REGISTER_NAME_COUNT; ++i) {
    EXPECT_STREQ(arch->near[i].name, register_names[i].name);
    EXPECT_EQ(arch->near[i].slot, register_names[i].dwarf_reg);
  }
  // The registers record, row by row.
  std::string rows;
  for (uint32_t i = 0; i < arch->row_count; ++i) {
    for (uint32_t j = 0; j < arch->rows[i].count; ++j) rows += std::string(" ") + arch->rows[i].regs[j].name;
    rows += "/";
  }
  EXPECT_EQ(rows, " eax ebx ecx edx/ edi esi/ ebp esp eip/");
}

#endif

#if defined(__aarch64__)

// arm64's C library has no trampoline: a handler returns into the vdso's
// (or the emulator's) __kernel_rt_sigreturn, with the siginfo at sp and
// the sigcontext's regs[0] at the trampoline context's offset.
const uint8_t* g_return_code = nullptr;
const uint8_t* g_siginfo = nullptr;
const uint8_t* g_regs0 = nullptr;

void note_frame(int, siginfo_t* info, void* context) {
  g_return_code = static_cast<const uint8_t*>(__builtin_return_address(0));
  g_siginfo = reinterpret_cast<const uint8_t*>(info);
  g_regs0 = reinterpret_cast<const uint8_t*>(&static_cast<ucontext_t*>(context)->uc_mcontext.regs[0]);
}

TEST(ArchDesc, TheTrampolineIsWhereAHandlerReturns) {
  struct sigaction action = {}, old = {};
  action.sa_sigaction = note_frame;
  action.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
  raise(SIGUSR2);
  sigaction(SIGUSR2, &old, nullptr);
  ASSERT_NE(g_return_code, nullptr);
  const arch_desc* arch = arch_desc_own();
  ASSERT_EQ(arch->sigframe_count, 1);
  const arch_sigframe& rt = arch->sigframes[0];
  EXPECT_EQ(memcmp(g_return_code, rt.code, rt.code_size), 0);
  EXPECT_EQ(rt.kind, ARCH_CONTEXT_AT_SP);
  EXPECT_EQ(g_regs0 - g_siginfo, rt.context_offset);
}

#else

TEST(ArchDesc, TheTrampolinesAreTheCLibrarys) {
  std::vector<uint8_t> libc = libc_bytes();
  ASSERT_FALSE(libc.empty());
  const arch_desc* arch = arch_desc_own();
  // glibc's i386 sigreturn lives in the vdso and in libc; on x86_64 only
  // libc has one (__restore_rt). At least the rt one is in the file.
  const arch_sigframe& rt = arch->sigframes[arch->sigframe_count - 1];
  EXPECT_TRUE(contains(libc, rt.code, rt.code_size));
}

#endif

TEST(ArchDesc, MatchingAndCopyingRegisters) {
  const arch_desc* arch = arch_desc_own();
  const arch_sigframe& frame = arch->sigframes[0];
  uint8_t code[ARCH_SIGFRAME_CODE_MAX + 4] = {};
  memcpy(code, frame.code, frame.code_size);
  EXPECT_EQ(arch_match_sigframe(arch, code, sizeof(code)), &frame);
  EXPECT_EQ(arch_match_sigframe(arch, code, frame.code_size), &frame);
  // Fewer readable bytes than the pattern, or one byte changed: no match.
  EXPECT_EQ(arch_match_sigframe(arch, code, frame.code_size - 1u), nullptr);
  code[frame.code_size - 1] ^= 1;
  EXPECT_EQ(arch_match_sigframe(arch, code, sizeof(code)), nullptr);

  target_addr words[ARCH_MAX_CONTEXT_WORDS];
  for (uint32_t i = 0; i < ARCH_MAX_CONTEXT_WORDS; ++i) words[i] = 0x100 + i;
  target_regs regs;
  for (uint32_t i = 0; i < TARGET_REGS_COUNT; ++i) regs.r[i] = 7;
  arch_regs_from_words(&arch->prstatus, words, &regs);
  for (uint32_t s = 0; s < TARGET_REGS_COUNT; ++s) {
    target_addr want = s < arch->prstatus.slots ? 0x100 + arch->prstatus.slot_word[s] : 7;
    EXPECT_EQ(regs.r[s], want) << s;
  }
}

}  // namespace
