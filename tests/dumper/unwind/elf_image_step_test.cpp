// The image step: .debug_frame first, .eh_frame when that has nothing or
// fails, each attempt from the frame's own registers.
#include "dumper/unwind/image_step.h"

#include <gtest/gtest.h>

#include <memory>

#include "cfi_program.h"
#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/elf/elf_image.h"
#include "pattern_memory.h"

namespace {

class ElfImageStepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_mem.start(); }
  static void TearDownTestSuite() { g_mem.stop(); }

  // An image with only the call-frame tables given (either may be null).
  static elf_image image_of(Cfi* debug_frame, Cfi* eh_frame) {
    elf_image image{};
    image.debug_frame_cfi = debug_frame != nullptr ? debug_frame->index : nullptr;
    image.eh_frame_cfi = eh_frame != nullptr ? eh_frame->index : nullptr;
    return image;
  }
};

bool same_regs(const regs_x86& a, const regs_x86& b) {
  for (uint32_t i = 0; i < REGS_X86_COUNT; ++i) {
    if (a.r[i] != b.r[i]) return false;
  }
  return true;
}

TEST_F(ElfImageStepTest, NoTables) {
  elf_image image = image_of(nullptr, nullptr);
  regs_x86 regs = frame_regs();
  bool finished = true;
  EXPECT_EQ(elf_image_step(&image, g_mem.reader(), kPcBegin, &regs, &finished), ZV_ERR_MISSING);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(same_regs(regs, frame_regs()));
  EXPECT_EQ(elf_image_step(nullptr, g_mem.reader(), kPcBegin, &regs, &finished), ZV_ERR_MISSING);
}

// .debug_frame wins where it covers the pc; .eh_frame serves the rest.
TEST_F(ElfImageStepTest, DebugFrameFirstThenEhFrame) {
  Program deep;  // CFA = esp + 8 in .debug_frame
  deep.cie = {DEF_CFA, 4, 8, OFFSET(8), 2};
  Program usual;  // CFA = esp + 4 in .eh_frame
  Cfi debug_frame(deep, CFI_KIND_DEBUG_FRAME);
  Cfi eh_frame(usual, CFI_KIND_EH_FRAME);
  elf_image both = image_of(&debug_frame, &eh_frame);
  regs_x86 regs = frame_regs();
  bool finished = true;
  ASSERT_EQ(elf_image_step(&both, g_mem.reader(), kPcBegin, &regs, &finished), 0);
  EXPECT_EQ(regs.r[X86_REG_ESP], kEsp + 8);
  EXPECT_FALSE(finished);

  // A .debug_frame without an FDE for the pc.
  Program elsewhere = deep;
  elsewhere.pc_begin = 0x900000;
  Cfi other(elsewhere, CFI_KIND_DEBUG_FRAME);
  elf_image fallback = image_of(&other, &eh_frame);
  regs = frame_regs();
  ASSERT_EQ(elf_image_step(&fallback, g_mem.reader(), kPcBegin, &regs, &finished), 0);
  EXPECT_EQ(regs.r[X86_REG_ESP], kEsp + 4);
  EXPECT_EQ(regs.r[X86_REG_EIP], child_word(0x100));

  // Only an .eh_frame.
  elf_image eh_only = image_of(nullptr, &eh_frame);
  regs = frame_regs();
  ASSERT_EQ(elf_image_step(&eh_only, g_mem.reader(), kPcBegin, &regs, &finished), 0);
  EXPECT_EQ(regs.r[X86_REG_ESP], kEsp + 4);
}

// A .debug_frame step that writes ebx and then fails on an unreadable
// return address must not hand its ebx to the .eh_frame step, whose CFA is
// ebx-based.
TEST_F(ElfImageStepTest, SecondAttemptStartsFromTheFrameRegisters) {
  Program failing;
  failing.cie = {DEF_CFA, 4, 4, VAL_OFFSET, 3, 0,  // ebx = CFA
                 OFFSET_EXT_SF, 8, 0x80, 0x78};     // eip at CFA + 0x1000: the hole
  Program ebx_based;
  ebx_based.cie = {DEF_CFA, 3, 4, OFFSET(8), 1};
  Cfi debug_frame(failing, CFI_KIND_DEBUG_FRAME);
  Cfi eh_frame(ebx_based, CFI_KIND_EH_FRAME);
  regs_x86 in = frame_regs();
  in.r[X86_REG_EBX] = kChildMem + 0x300;

  elf_image both = image_of(&debug_frame, &eh_frame);
  regs_x86 regs = in;
  bool finished = true;
  ASSERT_EQ(elf_image_step(&both, g_mem.reader(), kPcBegin, &regs, &finished), 0);
  EXPECT_EQ(regs.r[X86_REG_ESP], kChildMem + 0x304);
  EXPECT_EQ(regs.r[X86_REG_EIP], child_word(0x300));

  // When both fail, the registers are the frame's.
  Cfi also_failing(failing, CFI_KIND_EH_FRAME);
  elf_image neither = image_of(&debug_frame, &also_failing);
  regs = in;
  EXPECT_EQ(elf_image_step(&neither, g_mem.reader(), kPcBegin, &regs, &finished), ZV_ERR_MISSING);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(same_regs(regs, in));
}

}  // namespace
