// The walker's architecture rules, taken from the descriptor it is handed:
// the guess for a frame without call-frame information (x86: the word at
// sp; arm64: the link register, on the first frame only) and the
// return-address adjustment. A descriptor like the binary's own but with
// the link-register rule walks this program's code in every build; the
// 64-bit builds also walk with the real arm64 table, over code without an
// ELF, where no call-frame row of this host is read with arm64 numbers.
// The x86_64 build walks through the C library's __restore_rt, found by
// its bytes.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "dumper/maps/map_list.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"
#include "fake_memory.h"
#include "tests/support/proc_fixture.h"

namespace {

__attribute__((noinline)) int arch_walker_leaf(int x) { return x * 5 + 2; }

target_addr addr_of(const volatile void* p) {
  return static_cast<target_addr>(reinterpret_cast<uintptr_t>(p));
}

const target_addr kWord = TARGET_ADDR_SIZE;
const target_addr kStack = 0x0A000000u;  // outside every mapping of this program
const target_addr kAnon = 0x0B000000u;   // an anonymous executable page: code without an ELF

struct walk_setup {
  fake_memory memory;
  map_list* maps = nullptr;
  target_addr leaf = 0;  // the row at its first byte pops the return address from [sp]
  target_addr jit = kAnon + 0x100;
  target_addr jit2 = kAnon + 0x200;
  ~walk_setup() { map_list_release(maps); }
};

void load_setup(walk_setup* s) {
  const proc_files files = live_proc(getpid());
  ASSERT_EQ(map_list_load(&files, &s->maps), 0);
  ASSERT_EQ(map_list_find(s->maps, kAnon), nullptr);
  ASSERT_EQ(map_list_add_line(s->maps, "0b000000-0b001000 r-xp 00000000 00:00 0"), 0);
  s->leaf = addr_of(reinterpret_cast<const volatile void*>(&arch_walker_leaf));
  s->memory.map(kStack, fake_memory::kPage);
}

void release_frames(target_thread* t) {
  if (t->frames == nullptr) return;
  for (unwind_frame* f = t->frames->first; f != nullptr;) {
    unwind_frame* next = f->next;
    frame_release(f);
    f = next;
  }
  free(t->frames);
  t->frames = nullptr;
}

target_thread thread_with(const target_regs& regs) {
  target_thread t;
  memset(&t, 0, sizeof(t));
  t.state = THREAD_STATE_ATTACHED;
  t.pid = t.tid = getpid();
  t.regs = regs;
  return t;
}

// The pcs of a walk with `arch`.
std::vector<target_addr> walk(walk_setup* s, const arch_desc* arch, const target_regs& regs) {
  target_thread t = thread_with(regs);
  std::vector<target_addr> pcs;
  EXPECT_EQ(unwind_thread(&t, s->maps, s->memory.reader(), arch), 0);
  if (t.frames == nullptr) return pcs;
  for (const unwind_frame* f = t.frames->first; f != nullptr; f = f->next) pcs.push_back(f->pc);
  release_frames(&t);
  return pcs;
}

// The binary's own table with arm64's rule for frames without call-frame
// information and its 4-byte return-address adjustment: on x86 the link
// register is the first general register; arm64's own table is the rule.
arch_desc link_register_variant() {
  arch_desc arch = *arch_desc_own();
  if (arch.no_cfi_rule == ARCH_NO_CFI_LINK_REGISTER) return arch;
  arch.no_cfi_rule = ARCH_NO_CFI_LINK_REGISTER;
  arch.ra_reg = 0;
  arch.return_address_adjust = 4;
  return arch;
}

// Whether the binary's own call-frame rows keep the return address in the
// link register (arm64) rather than on the stack (x86).
bool own_rows_use_the_link_register() {
  return arch_desc_own()->no_cfi_rule == ARCH_NO_CFI_LINK_REGISTER;
}

}  // namespace

TEST(FrameWalkerArch, TheLinkRegisterIsTheGuessOfTheFirstFrameOnly) {
  walk_setup s;
  ASSERT_NO_FATAL_FAILURE(load_setup(&s));
  const arch_desc own = *arch_desc_own();
  const arch_desc lr = link_register_variant();
  // On arm64 the variant is the binary's own table: nothing to set apart.
  const bool arm = own_rows_use_the_link_register();
  {
    SCOPED_TRACE("frame 0 without call-frame information");
    // The word at sp leads nowhere; the link register into the leaf,
    // whose row then finds 0 at sp: the end.
    target_regs regs = {};
    regs.r[own.pc_reg] = s.jit;
    regs.r[own.sp_reg] = kStack;
    regs.r[lr.ra_reg] = s.leaf + 4;
    s.memory.set_word(kStack, 0);
    EXPECT_EQ(walk(&s, &lr, regs), (std::vector<target_addr>{s.jit, s.leaf}));
    if (!arm) {
      EXPECT_EQ(walk(&s, &own, regs), (std::vector<target_addr>{s.jit}));
    }
  }
  {
    SCOPED_TRACE("a caller without call-frame information");
    // The leaf returns into code without an ELF (x86: through the word at
    // sp; arm64: through x30, which its row leaves as it is); the link
    // register still holds a return address there, and x86 would take the
    // next word on the stack (the leaf again, then 0).
    target_regs regs = {};
    regs.r[own.pc_reg] = s.leaf;
    regs.r[own.sp_reg] = kStack;
    regs.r[lr.ra_reg] = arm ? s.jit + 4 : s.leaf + 4;
    s.memory.set_word(kStack, s.jit + 4);
    s.memory.set_word(kStack + kWord, s.leaf + 1);
    s.memory.set_word(kStack + 2 * kWord, 0);
    target_thread t = thread_with(regs);
    ASSERT_EQ(unwind_thread(&t, s.maps, s.memory.reader(), &lr), 0);
    ASSERT_EQ(t.frames->count, 2u);
    EXPECT_EQ(t.frames->first->pc, s.leaf);
    EXPECT_EQ(t.frames->last->pc, s.jit);  // lowered by the table's 4
    EXPECT_EQ(t.frames->last->sp, arm ? kStack : kStack + kWord);
    release_frames(&t);
    if (!arm) {
      EXPECT_EQ(walk(&s, &own, regs),
                (std::vector<target_addr>{s.leaf, s.jit + 3, s.leaf, s.leaf}));  // lowered by 1
    }
  }
}

#if TARGET_ADDR_BITS == 64

TEST(FrameWalkerArch, TheArm64TableWalksByItsOwnSlots) {
  walk_setup s;
  ASSERT_NO_FATAL_FAILURE(load_setup(&s));
  const arch_desc* arm64 = arch_desc_for_machine(183);  // EM_AARCH64
  ASSERT_NE(arm64, nullptr);
  // Frame 0 in no mapping, the link register into code without an ELF:
  // both guesses are all there is, and both are kept. x86_64's pc slot
  // holds a pc of its own, which arm64 never reads.
  target_regs regs = {};
  regs.r[arm64->pc_reg] = 0x2000;
  regs.r[arm64->sp_reg] = kStack;
  regs.r[arm64->ra_reg] = s.jit + 4;
  regs.r[X86_64_REG_RIP] = s.jit2;
  s.memory.set_word(kStack, s.jit2 + 1);
  EXPECT_EQ(walk(&s, arm64, regs), (std::vector<target_addr>{0x2000, s.jit}));
}

#endif

#if defined(__x86_64__)

namespace {

// The executable mapping of the C library in this process, by its path
// (the sanitizers' runtime stands in for libc's symbols).
bool libc_code(target_addr* start, target_addr* end) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos || line.find(" r-xp ") == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.size() < 10 || path.compare(path.size() - 10, 10, "/libc.so.6") != 0) continue;
    unsigned long long a = 0, b = 0;
    if (sscanf(line.c_str(), "%llx-%llx", &a, &b) != 2) return false;
    *start = a;
    *end = b;
    return true;
  }
  return false;
}

}  // namespace

// The handler's frame, __restore_rt and the interrupted frame: the trampoline is the C library's own, found by
// its bytes (mov $15,%rax; syscall), and the registers come from the
// ucontext at sp, its gregs where the headers put them.
TEST(FrameWalkerArch, X86_64ThroughRestoreRt) {
  target_addr code = 0, code_end = 0;
  ASSERT_TRUE(libc_code(&code, &code_end));
  const uint8_t kRestoreRt[9] = {0x48, 0xC7, 0xC0, 0x0F, 0x00, 0x00, 0x00, 0x0F, 0x05};
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(code));
  target_addr restorer = 0;
  for (target_addr off = 0; off + sizeof(kRestoreRt) <= code_end - code; ++off) {
    if (memcmp(bytes + off, kRestoreRt, sizeof(kRestoreRt)) == 0) {
      restorer = code + off;
      break;
    }
  }
  ASSERT_NE(restorer, 0u) << "no __restore_rt in the C library";

  walk_setup s;
  ASSERT_NO_FATAL_FAILURE(load_setup(&s));
  const arch_desc* arch = arch_desc_own();
  ASSERT_EQ(arch->e_machine, 62);
  // The handler (the leaf, at its first byte) returns into the trampoline,
  // which the kernel put below the ucontext: at the trampoline sp is the
  // ucontext. The interrupted frame is the leaf again, at its first byte,
  // whose return address is 0: the end.
  const target_addr handler_sp = kStack + 0x100;
  const target_addr uc = handler_sp + kWord;
  const target_addr interrupted_sp = kStack + 0x800;
  s.memory.set_word(handler_sp, restorer);
  const target_addr gregs = uc + offsetof(ucontext_t, uc_mcontext.gregs);
  s.memory.set_word(gregs + kWord * REG_RIP, s.leaf);
  s.memory.set_word(gregs + kWord * REG_RSP, interrupted_sp);
  s.memory.set_word(interrupted_sp, 0);

  target_regs regs = {};
  regs.r[arch->pc_reg] = s.leaf;
  regs.r[arch->sp_reg] = handler_sp;
  target_thread t = thread_with(regs);
  ASSERT_EQ(unwind_thread(&t, s.maps, s.memory.reader()), 0);
  std::vector<target_addr> pcs, sps;
  for (const unwind_frame* f = t.frames->first; f != nullptr; f = f->next) {
    pcs.push_back(f->pc);
    sps.push_back(f->sp);
  }
  // The trampoline's pc is exact (entered, not called), and so is the
  // interrupted one.
  EXPECT_EQ(pcs, (std::vector<target_addr>{s.leaf, restorer, s.leaf}));
  EXPECT_EQ(sps, (std::vector<target_addr>{handler_sp, uc, interrupted_sp}));
  release_frames(&t);

  // A context that runs past the readable stack is not trusted: the walk
  // stops at the trampoline, which is then only a return address (lowered
  // by 1).
  s.memory.clear();
  const target_addr near_end = kStack + fake_memory::kPage - 0x40;
  s.memory.set_word(near_end, restorer);
  regs.r[arch->sp_reg] = near_end;
  EXPECT_EQ(walk(&s, arch, regs), (std::vector<target_addr>{s.leaf, restorer - 1}));
}

#endif
