// The arm64 rules of the unwinder, by the arm64 descriptor on any 64-bit
// build: the return-address sign state that DW_CFA_AARCH64_negate_ra_state
// toggles, the kernel's signal frame behind the vdso's
// __kernel_rt_sigreturn (over literal bytes, in code without an ELF as an
// emulator places it), the authentication code cleared from a recovered
// return address, and top-byte tags ignored for lookups and reads.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/dwarf_cfa.h"
#include "dumper/unwind/frame_list.h"
#include "cfi_program.h"
#include "fake_memory.h"

#if TARGET_ADDR_BITS == 64

namespace {

const arch_desc* arm64() { return arch_desc_for_machine(183); }  // EM_AARCH64

// One CIE (code alignment 1, data alignment -8, return column 30, CFA sp)
// and one FDE, in .eh_frame form.
Program arm64_program(const std::vector<uint8_t>& cie, const std::vector<uint8_t>& fde) {
  return arch_program(ARM64_REG_LR, {DEF_CFA, ARM64_REG_SP, 0}, cie, fde);
}

TEST(Arm64Unwind, NegateRaStateTogglesTheSignStateOfTheRow) {
  const uint8_t kNegate = 0x2D, kRemember = 0x0A, kRestore = 0x0B, kAdvance1 = 0x41;
  struct Case {
    const char* what;
    std::vector<uint8_t> cie, fde;
    uint32_t at;  // pc offset in the FDE
    uint8_t state;
  } cases[] = {
      {"no instruction: not signed", {}, {}, 0x10, 0},
      {"once: signed", {}, {kNegate}, 0x10, 1},
      {"twice: back", {}, {kNegate, kNegate}, 0x10, 0},
      {"the second toggle lies past the pc", {}, {kNegate, kAdvance1, kNegate}, 0, 1},
      {"the second toggle holds at the pc", {}, {kNegate, kAdvance1, kNegate}, 1, 0},
      {"restore_state brings the state back", {}, {kNegate, kRemember, kNegate, kRestore}, 0x10, 1},
      {"the CIE's toggle starts the FDE's row", {kNegate}, {}, 0x10, 1},
      {"and the FDE's own undoes it", {kNegate}, {kNegate}, 0x10, 0},
  };
  fake_memory memory;
  memory.map(0x10000, fake_memory::kPage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cfi cfi(arm64_program(c.cie, c.fde), CFI_KIND_EH_FRAME);
    // Twice: the second program starts from the CIE's kept row.
    for (int run = 0; run < 2; ++run) {
      target_regs regs = {};
      regs.r[ARM64_REG_SP] = 0x10000;
      regs.r[ARM64_REG_LR] = 0x3000;
      regs.r[ARM64_REG_RA_SIGN_STATE] = 7;  // the callee's: never carried over
      bool finished = true;
      ASSERT_EQ(cfi_step(cfi.index, memory.reader(), &regs, kPcBegin + c.at, &finished, arm64()),
                0);
      EXPECT_EQ(regs.r[ARM64_REG_RA_SIGN_STATE], c.state);
      EXPECT_EQ(regs.r[ARM64_REG_PC], 0x3000u);
    }
  }
  // The x86_64 table reads the same byte as an invalid instruction.
  Cfi cfi(arm64_program({}, {kNegate}), CFI_KIND_EH_FRAME);
  target_regs regs = {};
  bool finished = true;
  EXPECT_EQ(cfi_step(cfi.index, memory.reader(), &regs, kPcBegin, &finished,
                     arch_desc_for_machine(62)),
            ZV_ERR_NOT_FOUND);
}

// A process of code without ELF images: anonymous executable pages for the
// program, the trampoline page and a stack.
const target_addr kCode = 0x5500010000ull;
const target_addr kTramp = 0x5502874000ull;
const target_addr kStack = 0x5502032000ull;
const target_addr kStackEnd = kStack + 4 * fake_memory::kPage;
const target_addr kHandler = kCode + 0x100;
const target_addr kInterrupted = kCode + 0x204;
const target_addr kInterruptedSp = kStack + 0x3000;

// The interrupted registers the kernel leaves at sp + 312.
const uint32_t kContextOffset = 312;

struct process_setup {
  fake_memory memory;
  map_list* maps = map_list_create();
  process_setup() {
    const char* lines[] = {
        "5500010000-5500011000 r-xp 00000000 00:00 0",
        "5502032000-5502036000 rw-p 00000000 00:00 0 [stack]",
        "5502874000-5502875000 r-xp 00000000 00:00 0",
    };
    for (const char* line : lines) EXPECT_EQ(map_list_add_line(maps, line), 0);
    memory.map(kCode, fake_memory::kPage);
    memory.map(kStack, static_cast<uint32_t>(kStackEnd - kStack));
    // __kernel_rt_sigreturn: mov x8, #139; svc #0.
    memory.set_u32(kTramp, 0xD2801168u);
    memory.set_u32(kTramp + 4, 0xD4000001u);
  }
  ~process_setup() { map_list_release(maps); }

  // x0..x30, sp, pc, pstate as the kernel saves them for a signal
  // delivered at sp, with other words around them.
  void write_context(target_addr sp) {
    for (uint32_t w = 0; w < 38; ++w) {
      const target_addr at = sp + kContextOffset - 16 + 8 * w;
      if (at < kStackEnd) memory.set_word(at, kCode + 8 * w);
    }
    for (uint32_t x = 0; x < 31; ++x) memory.set_word(sp + kContextOffset + 8 * x, 0x1000 + x);
    memory.set_word(sp + kContextOffset + 8 * 31, kInterruptedSp);
    memory.set_word(sp + kContextOffset + 8 * 32, kInterrupted);
    memory.set_word(sp + kContextOffset + 8 * 33, 0x60000000);
  }
};

struct walked {
  std::vector<target_addr> pcs, sps;
};

walked walk(process_setup* s, const target_regs& regs, target_addr pac_mask = 0) {
  target_thread t;
  memset(&t, 0, sizeof(t));
  t.state = THREAD_STATE_ATTACHED;
  t.regs = regs;
  walked out;
  EXPECT_EQ(unwind_thread(&t, s->maps, s->memory.reader(), arm64(), pac_mask), 0);
  if (t.frames == nullptr) return out;
  for (unwind_frame* f = t.frames->first; f != nullptr;) {
    out.pcs.push_back(f->pc);
    out.sps.push_back(f->sp);
    unwind_frame* next = f->next;
    frame_release(f);
    f = next;
  }
  free(t.frames);
  return out;
}

target_addr tagged(uint8_t tag, target_addr address) {
  return address | (static_cast<target_addr>(tag) << 56);
}

TEST(Arm64Unwind, TheVdsoTrampolineRestoresTheInterruptedFrame) {
  process_setup s;
  // The handler, without call-frame information, still holds the
  // trampoline in its link register. Its sp is the trampoline's: the
  // siginfo, then the ucontext.
  const target_addr sp = kStack + 0x1000;
  s.write_context(sp);
  target_regs regs = {};
  regs.r[ARM64_REG_PC] = kHandler;
  regs.r[ARM64_REG_SP] = sp;
  regs.r[ARM64_REG_LR] = kTramp;
  {
    SCOPED_TRACE("plain");
    walked w = walk(&s, regs);
    // The trampoline is entered (its pc exact), and so is the frame it
    // restores.
    EXPECT_EQ(w.pcs, (std::vector<target_addr>{kHandler, kTramp, kInterrupted}));
    EXPECT_EQ(w.sps, (std::vector<target_addr>{sp, sp, kInterruptedSp}));
  }
  {
    SCOPED_TRACE("tagged pc and sp");
    // The frames keep the values as read; the lookups and the context's
    // read go to the untagged addresses.
    target_regs t = regs;
    t.r[ARM64_REG_PC] = tagged(0x3C, kHandler);
    t.r[ARM64_REG_SP] = tagged(0xB4, sp);
    walked w = walk(&s, t);
    EXPECT_EQ(w.pcs, (std::vector<target_addr>{tagged(0x3C, kHandler), kTramp, kInterrupted}));
    EXPECT_EQ(w.sps, (std::vector<target_addr>{tagged(0xB4, sp), tagged(0xB4, sp),
                                               kInterruptedSp}));
  }
  {
    SCOPED_TRACE("a context cut by the end of the stack");
    // pstate would lie past the last readable byte: nothing of the context
    // is trusted, and a second guess in a row is dropped.
    const target_addr near_end = kStackEnd - kContextOffset - 8 * 33;
    target_regs t = regs;
    t.r[ARM64_REG_SP] = near_end;
    EXPECT_EQ(walk(&s, t).pcs, (std::vector<target_addr>{kHandler}));
    // One word more and it is whole.
    t.r[ARM64_REG_SP] = near_end - 8;
    s.write_context(near_end - 8);
    EXPECT_EQ(walk(&s, t).pcs, (std::vector<target_addr>{kHandler, kTramp, kInterrupted}));
  }
}

TEST(Arm64Unwind, TheLinkRegisterLosesItsAuthenticationCode) {
  process_setup s;
  const target_addr mask = 0x007F000000000000ull;  // as a 48-bit kernel reports it
  const target_addr caller = kCode + 0x304;
  const target_addr signed_caller = caller | 0x0031000000000000ull;
  // Frame 0 in no mapping (a call through a bad pointer): the guess is
  // all there is, and its frame is kept although no call-frame
  // information covers it.
  const target_addr nowhere = 0x2000;
  target_regs regs = {};
  regs.r[ARM64_REG_PC] = nowhere;
  regs.r[ARM64_REG_SP] = kStack + 0x1000;
  regs.r[ARM64_REG_LR] = signed_caller;
  struct Case {
    const char* what;
    target_addr mask;
    std::vector<target_addr> pcs;
  } cases[] = {
      // Lowered to its call by arm64's 4.
      {"with the mask", mask, {nowhere, caller - 4}},
      // A signed address lies in no mapping: the walk ends there.
      {"without a mask", 0, {nowhere}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(&s, regs, c.mask).pcs, c.pcs);
  }
  // An unsigned return address is the same with or without a mask.
  regs.r[ARM64_REG_LR] = caller;
  EXPECT_EQ(walk(&s, regs, mask).pcs, (std::vector<target_addr>{nowhere, caller - 4}));
}

}  // namespace

#endif
