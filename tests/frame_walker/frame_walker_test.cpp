// The walker's own rules on a synthetic thread whose code is this very
// program and whose stack is a fake memory (fake_memory.h): the real walks
// are compared with gdb in the unwind oracle tests and replayed offline in
// the replay tests.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "common/error.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"
#include "fake_memory.h"

namespace {

target_thread make_thread(int32_t state) {
  target_thread t;
  memset(&t, 0, sizeof(t));
  t.state = state;
  t.pid = getpid();
  t.tid = getpid();
  return t;
}

// A function of this program whose call-frame row at its first byte is the
// usual one on entry: CFA esp+4, return address at [esp].
__attribute__((noinline)) int walker_leaf(int x) { return x * 3 + 1; }

uint32_t addr_of(const volatile void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Where the fake stacks live: outside every mapping of this program.
const uint32_t kStack = 0x0A000000u;
const uint32_t kPage = fake_memory::kPage;

}  // namespace

// Stacks of garbage under a pc in our own code, walked with our real map
// list: every walk ends, within the frame limit, without a crash.
TEST(FrameWalker, GarbageStacksEndTheWalk) {
  map_list* maps = nullptr;
  ASSERT_EQ(map_list_load(getpid(), &maps), 0);
  const uint32_t leaf = addr_of(reinterpret_cast<const volatile void*>(&walker_leaf));
  // One page of stack followed by a hole: a CFA there cannot be read.
  fake_memory memory;
  const uint32_t count = kPage / 4;

  struct Case {
    const char* what;
    uint32_t fill;     // every word; 0 for pseudo-random words
    uint32_t esp_word; // index of esp's word in the region (may be past the readable page)
    uint32_t most_frames;
  } cases[] = {
      // Each word returns into the leaf's first byte, whose row pops one
      // word: the walk goes on until the frame limit.
      {"return addresses all the way", leaf + 1, 0, FRAME_LIST_MAX_FRAMES},
      // The same, with the last word at the end of the readable page: the
      // next CFA's word is unreadable.
      {"CFA runs into an unreadable page", leaf + 1, count - 3, 4},
      {"esp on the unreadable page", leaf + 1, count, 1},
      {"pseudo-random words", 0, 0, FRAME_LIST_MAX_FRAMES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t state = 12345;
    for (uint32_t i = 0; i < count; ++i) {
      state = state * 1103515245u + 12345u;
      // Mix in words that point into our code and our stack.
      memory.set_u32(kStack + 4 * i,
                     c.fill != 0 ? c.fill : (state % 3 == 0 ? leaf + (state >> 20) : state));
    }
    target_thread t = make_thread(THREAD_STATE_ATTACHED);
    t.regs.r[X86_REG_EIP] = leaf;
    t.regs.r[X86_REG_ESP] = kStack + 4 * c.esp_word;
    t.regs.r[X86_REG_EBP] = kStack + 4 * 16;
    ASSERT_EQ(unwind_thread(&t, maps, memory.reader()), 0);
    ASSERT_NE(t.frames, nullptr);
    EXPECT_GE(t.frames->count, 1u);
    EXPECT_LE(t.frames->count, c.most_frames);
    if (c.fill != 0 && c.esp_word == 0) {
      EXPECT_EQ(t.frames->count, uint32_t{FRAME_LIST_MAX_FRAMES});
    }
  }
  // esp at the top of the address space: the CFA wraps to 0.
  target_thread top = make_thread(THREAD_STATE_ATTACHED);
  top.regs.r[X86_REG_EIP] = leaf;
  top.regs.r[X86_REG_ESP] = 0xFFFFFFFCu;
  ASSERT_EQ(unwind_thread(&top, maps, memory.reader()), 0);
  EXPECT_EQ(top.frames->count, 1u);
  EXPECT_EQ(top.frames->memory, memory.reader());
  map_list_release(maps);
}

TEST(FrameWalker, ThreadsWithoutRegistersAreNotUnwound) {
  for (int32_t state : {THREAD_STATE_NO_REGS, THREAD_STATE_ATTACH_FAILED,
                        THREAD_STATE_WAIT_FAILED}) {
    target_thread t = make_thread(state);
    fake_memory memory;
    EXPECT_EQ(unwind_thread(&t, nullptr, memory.reader()), ZV_ERR_NOT_UNWINDABLE);
    EXPECT_EQ(memory.reads(), 0u);
    EXPECT_EQ(t.frames, nullptr);
  }
}

TEST(FrameWalker, PcAndStackOutsideEveryMappingGiveTwoFrames) {
  // No map list at all: frame 0 has no mapping; the word at esp (here a
  // word of the stack) is taken once as the return address; the frame
  // after that has no call-frame information either, but with only two
  // frames and frame 0 outside every mapping it is kept.
  fake_memory memory;
  for (uint32_t i = 0; i < 4; i++) memory.set_u32(kStack + 4 * i, 0x13);
  target_thread t = make_thread(THREAD_STATE_ATTACHED);
  t.regs.r[X86_REG_EIP] = 0x2000;
  t.regs.r[X86_REG_ESP] = kStack;
  ASSERT_EQ(unwind_thread(&t, nullptr, memory.reader()), 0);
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
  fake_memory memory;
  memory.set_u32(kStack, 0x13);
  ASSERT_EQ(unwind_thread(&t, nullptr, memory.reader()), 0);
  EXPECT_EQ(t.frames->count, 1u);
}

TEST(FrameWalker, AStackWordEqualToThePcEndsTheWalk) {
  fake_memory memory;
  memory.set_u32(kStack, 0x2000);
  target_thread t = make_thread(THREAD_STATE_ATTACHED);
  t.regs.r[X86_REG_EIP] = 0x2000;
  t.regs.r[X86_REG_ESP] = kStack;
  ASSERT_EQ(unwind_thread(&t, nullptr, memory.reader()), 0);
  EXPECT_EQ(t.frames->count, 1u);
}
