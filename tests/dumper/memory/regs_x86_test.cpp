// The kernel's register layouts decoded against the C library's own
// declarations of them: user_regs_struct (PTRACE_GETREGS), struct
// sigcontext (a signal frame) and a ucontext's gregs (a crash handler's).
#include "dumper/memory/regs_x86.h"

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/ucontext.h>
#include <sys/user.h>

#include <gtest/gtest.h>

namespace {

// A distinct value per slot, so that any two slots swapped show.
uint32_t value_of(int slot) { return 0xa1000000u + 0x010101u * static_cast<uint32_t>(slot); }

// The slots past eip and their marker, which no decoder may touch.
constexpr uint32_t kUntouched = 0x5a5a5a5au;

regs_x86 marked() {
  regs_x86 regs;
  for (uint32_t& r : regs.r) r = kUntouched;
  return regs;
}

void expect_general_and_untouched(const regs_x86& regs) {
  for (int slot = 0; slot <= X86_REG_EIP; ++slot) EXPECT_EQ(regs.r[slot], value_of(slot)) << slot;
  for (int slot = X86_REG_EIP + 1; slot < REGS_X86_COUNT; ++slot) {
    EXPECT_EQ(regs.r[slot], kUntouched) << slot;
  }
}

}  // namespace

TEST(RegsX86, LayoutSizesAreTheKernels) {
  EXPECT_EQ(sizeof(user_regs_struct), static_cast<size_t>(X86_USER_REGS_SIZE));
  EXPECT_EQ(offsetof(struct sigcontext, eip) + 4, static_cast<size_t>(X86_SIGCONTEXT_GREGS_SIZE));
  EXPECT_EQ(4 * (REG_EIP + 1), X86_SIGCONTEXT_GREGS_SIZE);
}

TEST(RegsX86, UserRegsAsPtraceFillsThem) {
  user_regs_struct user;
  memset(&user, 0xee, sizeof(user));
  user.eax = value_of(X86_REG_EAX);
  user.ecx = value_of(X86_REG_ECX);
  user.edx = value_of(X86_REG_EDX);
  user.ebx = value_of(X86_REG_EBX);
  user.esp = value_of(X86_REG_ESP);
  user.ebp = value_of(X86_REG_EBP);
  user.esi = value_of(X86_REG_ESI);
  user.edi = value_of(X86_REG_EDI);
  user.eip = value_of(X86_REG_EIP);
  regs_x86 regs = marked();
  regs_from_user_regs(&user, &regs);
  expect_general_and_untouched(regs);
}

TEST(RegsX86, SigcontextOfASignalFrame) {
  struct sigcontext sc;
  memset(&sc, 0xee, sizeof(sc));
  sc.eax = value_of(X86_REG_EAX);
  sc.ecx = value_of(X86_REG_ECX);
  sc.edx = value_of(X86_REG_EDX);
  sc.ebx = value_of(X86_REG_EBX);
  sc.esp = value_of(X86_REG_ESP);
  sc.ebp = value_of(X86_REG_EBP);
  sc.esi = value_of(X86_REG_ESI);
  sc.edi = value_of(X86_REG_EDI);
  sc.eip = value_of(X86_REG_EIP);
  regs_x86 regs = marked();
  regs_from_sigcontext(&sc, &regs);
  expect_general_and_untouched(regs);
}

// The request's copy of a ucontext sits at any byte offset of a packed
// record: the gregs are read from wherever they lie.
TEST(RegsX86, UcontextGregsAtAnUnalignedPlace) {
  ucontext_t uc;
  memset(&uc, 0xee, sizeof(uc));
  greg_t* g = uc.uc_mcontext.gregs;
  g[REG_EAX] = static_cast<greg_t>(value_of(X86_REG_EAX));
  g[REG_ECX] = static_cast<greg_t>(value_of(X86_REG_ECX));
  g[REG_EDX] = static_cast<greg_t>(value_of(X86_REG_EDX));
  g[REG_EBX] = static_cast<greg_t>(value_of(X86_REG_EBX));
  g[REG_ESP] = static_cast<greg_t>(value_of(X86_REG_ESP));
  g[REG_EBP] = static_cast<greg_t>(value_of(X86_REG_EBP));
  g[REG_ESI] = static_cast<greg_t>(value_of(X86_REG_ESI));
  g[REG_EDI] = static_cast<greg_t>(value_of(X86_REG_EDI));
  g[REG_EIP] = static_cast<greg_t>(value_of(X86_REG_EIP));
  unsigned char packed[1 + X86_SIGCONTEXT_GREGS_SIZE];
  memcpy(packed + 1, g, X86_SIGCONTEXT_GREGS_SIZE);
  regs_x86 regs = marked();
  regs_from_sigcontext(packed + 1, &regs);
  expect_general_and_untouched(regs);
}
