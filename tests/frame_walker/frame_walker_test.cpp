// The walker's own rules on a synthetic thread of this very process: the
// real walks are compared with gdb in the unwind oracle tests.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "dumper/process/map_list.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"

namespace {

target_thread make_thread(int32_t state) {
  target_thread t;
  memset(&t, 0, sizeof(t));
  t.state = state;
  t.pid = getpid();
  t.tid = getpid();
  return t;
}

}  // namespace

TEST(FrameWalker, ThreadsWithoutRegistersAreNotUnwound) {
  for (int32_t state : {THREAD_STATE_NO_REGS, THREAD_STATE_ATTACH_FAILED,
                        THREAD_STATE_WAIT_FAILED}) {
    target_thread t = make_thread(state);
    EXPECT_EQ(unwind_thread(&t, nullptr), ZV_ERR_NOT_UNWINDABLE);
    EXPECT_EQ(t.frames, nullptr);
  }
}

TEST(FrameWalker, PcAndStackOutsideEveryMappingGiveTwoFrames) {
  // No map list at all: frame 0 has no mapping; the word at esp (here a
  // word of our own stack, read through the remote reader from ourselves)
  // is taken once as the return address; the frame after that has no
  // call-frame information either, but with only two frames and frame 0
  // outside every mapping it is kept.
  volatile uint32_t stack_words[4] = {0x13, 0x13, 0x13, 0x13};
  target_thread t = make_thread(THREAD_STATE_ATTACHED);
  t.regs.r[X86_REG_EIP] = 0x2000;
  t.regs.r[X86_REG_ESP] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stack_words[0]));
  ASSERT_EQ(unwind_thread(&t, nullptr), 0);
  ASSERT_NE(t.frames, nullptr);
  ASSERT_EQ(t.frames->count, 2u);
  EXPECT_EQ(t.frames->first->pc, 0x2000u);
  EXPECT_EQ(t.frames->first->rel_pc, 0x2000u);
  EXPECT_EQ(t.frames->first->map, nullptr);
  EXPECT_EQ(t.frames->first->function_name, nullptr);
  EXPECT_EQ(t.frames->last->pc, 0x13u);
  EXPECT_EQ(t.frames->last->sp, t.regs.r[X86_REG_ESP]);  // esp is left as it was
  EXPECT_EQ(t.frames->regs, &t.regs);
}

TEST(FrameWalker, UnreadableStackEndsAfterTheFirstFrame) {
  target_thread t = make_thread(THREAD_STATE_ATTACHED);
  t.regs.r[X86_REG_EIP] = 0x2000;
  t.regs.r[X86_REG_ESP] = 0x10;  // never mapped
  ASSERT_EQ(unwind_thread(&t, nullptr), 0);
  EXPECT_EQ(t.frames->count, 1u);
}

TEST(FrameWalker, AStackWordEqualToThePcEndsTheWalk) {
  volatile uint32_t stack_words[2] = {0x2000, 0};
  target_thread t = make_thread(THREAD_STATE_ATTACHED);
  t.regs.r[X86_REG_EIP] = 0x2000;
  t.regs.r[X86_REG_ESP] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stack_words[0]));
  ASSERT_EQ(unwind_thread(&t, nullptr), 0);
  EXPECT_EQ(t.frames->count, 1u);
}
