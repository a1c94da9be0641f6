// The walker's own rules on a synthetic thread whose code is this very
// program and whose stack is a fake memory (fake_memory.h): the real walks
// are compared with gdb in the unwind oracle tests and replayed offline in
// the replay tests. The stacks are of the build's width and the signal
// frames where the C library's headers put their registers, so the same
// cases run for i386 and x86_64.
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <vector>

#include "common/error.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"
#include "fake_memory.h"
#include "tests/support/proc_fixture.h"

namespace {

target_thread make_thread(target_thread_state state) {
  target_thread t;
  memset(&t, 0, sizeof(t));
  t.state = state;
  t.pid = getpid();
  t.tid = getpid();
  return t;
}

// A function of this program whose call-frame row at its first byte is the
// usual one on entry: CFA sp plus a word, return address at [sp].
__attribute__((noinline)) int walker_leaf(int x) { return x * 3 + 1; }

target_addr addr_of(const volatile void* p) {
  return static_cast<target_addr>(reinterpret_cast<uintptr_t>(p));
}

// The binary's register slots.
const uint8_t kPc = arch_desc_own()->pc_reg;
const uint8_t kSp = arch_desc_own()->sp_reg;
#if TARGET_ADDR_BITS == 64
const uint8_t kFp = X86_64_REG_RBP;
#else
const uint8_t kFp = X86_REG_EBP;
#endif
const target_addr kWord = TARGET_ADDR_SIZE;

// Where the fake stacks live: outside every mapping of this program.
const target_addr kStack = 0x0A000000u;
const uint32_t kPage = fake_memory::kPage;

// Read-only data of this program: a mapping without PROT_EXEC.
const volatile uint32_t kReadOnlyTable[64] = {1, 2, 3};

// The C library's rt_sigreturn restorer, as a SA_SIGINFO handler returns
// into it.
volatile target_addr g_restorer;
__attribute__((noinline)) void note_restorer(int, siginfo_t*, void*) {
  g_restorer = addr_of(__builtin_return_address(0));
}

target_addr rt_restorer() {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = note_restorer;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR1, &sa, &old);
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  return g_restorer;
}

// An rt signal frame at sp whose saved context resumes at pc with
// interrupted_sp, its registers where the C library's ucontext_t has them.
// i386 frames point at a ucontext (at `context`); x86_64 frames hold it at
// sp.
void set_rt_signal_frame(fake_memory* memory, target_addr sp, target_addr context,
                         target_addr pc, target_addr interrupted_sp) {
  const target_addr gregs = offsetof(ucontext_t, uc_mcontext.gregs);
#if defined(__x86_64__)
  (void)context;
  context = sp;
  const target_addr pc_at = gregs + kWord * REG_RIP;
  const target_addr sp_at = gregs + kWord * REG_RSP;
#else
  memory->set_word(sp + 8, context);  // the ucontext pointer, after the signal and siginfo pointer
  const target_addr pc_at = gregs + kWord * REG_EIP;
  const target_addr sp_at = gregs + kWord * REG_ESP;
#endif
  memory->map(context, sizeof(ucontext_t));
  memory->set_word(context + sp_at, interrupted_sp);
  memory->set_word(context + pc_at, pc);
}

std::vector<target_addr> pcs_of(const frame_list* list) {
  std::vector<target_addr> out;
  for (const unwind_frame* f = list->first; f != nullptr; f = f->next) out.push_back(f->pc);
  return out;
}

}  // namespace

// The walk's own steps (call-frame rows, the stack top, signal frames) as
// literal stacks around code of this program and the C library's signal
// restorer.
//
// The maps open each mapping's ELF once, the vdso's through the memory of
// the first walk that reaches it: every walk here reads one fake memory,
// cleared between cases, with the vdso's bytes always in it.
struct walker_code {
  fake_memory memory;
  map_list* maps = nullptr;
  map_entry* vdso = nullptr;
  target_addr leaf = 0;     // walker_leaf: row at its first byte pops the return address
  target_addr restorer = 0;
  target_addr data = 0;     // in this program's read-only data
  target_addr jit = 0;      // in an anonymous executable mapping: code without an ELF
  target_addr jit_data = 0; // in an anonymous read-only mapping
};

void load_walker_code(walker_code* code) {
  const proc_files files = live_proc(getpid());
  ASSERT_EQ(map_list_load(&files, &code->maps), 0);
  code->leaf = addr_of(reinterpret_cast<const volatile void*>(&walker_leaf));
  code->restorer = rt_restorer();
  // The C library's own bytes: i386 mov $173,%eax; int $0x80, x86_64
  // mov $15,%rax; syscall.
#if defined(__x86_64__)
  const std::vector<uint8_t> rt_sigreturn = {0x48, 0xC7, 0xC0, 0x0F, 0x00, 0x00, 0x00, 0x0F, 0x05};
#else
  const std::vector<uint8_t> rt_sigreturn = {0xB8, 0xAD, 0x00, 0x00, 0x00, 0xCD, 0x80};
#endif
  ASSERT_EQ(0, memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(code->restorer)),
                      rt_sigreturn.data(), rt_sigreturn.size()));
  code->data = addr_of(&kReadOnlyTable[32]);
  map_entry* data_map = map_list_find(code->maps, code->data);
  ASSERT_NE(data_map, nullptr);
  ASSERT_EQ(data_map->flags & MAP_FLAG_EXEC, 0);
  const target_addr anon = 0x0B000000u;
  ASSERT_EQ(map_list_find(code->maps, anon), nullptr);
  ASSERT_EQ(map_list_find(code->maps, anon + kPage), nullptr);
  ASSERT_EQ(map_list_add_line(code->maps, "0b000000-0b001000 r-xp 00000000 00:00 0"), 0);
  ASSERT_EQ(map_list_add_line(code->maps, "0b001000-0b002000 r--p 00000000 00:00 0"), 0);
  code->jit = anon + 0x100;
  code->jit_data = anon + kPage + 0x100;
  for (map_entry* m = code->maps->first; m != nullptr; m = m->next) {
    if (m->name != nullptr && strcmp(m->name, "[vdso]") == 0) code->vdso = m;
  }
}

fake_memory& fresh_memory(walker_code* code) {
  code->memory.clear();
  if (code->vdso != nullptr) {
    code->memory.set_bytes(code->vdso->start,
                           reinterpret_cast<const void*>(static_cast<uintptr_t>(code->vdso->start)),
                           code->vdso->end - code->vdso->start);
  }
  return code->memory;
}

TEST(FrameWalker, AWalkNeverComesBackToAFrame) {
  walker_code code;
  ASSERT_NO_FATAL_FAILURE(load_walker_code(&code));
  const target_addr context = kStack + 2 * kPage;
  {
    // A signal frame whose saved context was written over by a later one:
    // it resumes in the leaf, whose return address leads to the same
    // signal frame again.
    SCOPED_TRACE("through a signal frame back to itself");
    fake_memory& memory = fresh_memory(&code);
    const target_addr interrupted_sp = kStack + 0x100;
    const target_addr signal_sp = interrupted_sp + kWord;  // where the leaf returns to
    memory.set_word(interrupted_sp, code.restorer);
    set_rt_signal_frame(&memory, signal_sp, context, code.leaf, interrupted_sp);
    target_thread t = make_thread(THREAD_STATE_ATTACHED);
    t.regs.r[kPc] = code.restorer;
    t.regs.r[kSp] = signal_sp;
    ASSERT_EQ(unwind_thread(&t, code.maps, memory.reader()), 0);
    EXPECT_EQ(pcs_of(t.frames), (std::vector<target_addr>{code.restorer, code.leaf}));
    EXPECT_EQ(t.frames->last->sp, interrupted_sp);
  }
  {
    // Recursion: the same pc over and over, each time one word further up
    // the stack, is no cycle and goes on to the frame limit.
    SCOPED_TRACE("recursion");
    fake_memory& memory = fresh_memory(&code);
    for (uint32_t i = 0; i <= FRAME_LIST_MAX_FRAMES; i++) {
      memory.set_word(kStack + kWord * i, code.leaf + 1);
    }
    target_thread t = make_thread(THREAD_STATE_ATTACHED);
    t.regs.r[kPc] = code.leaf;
    t.regs.r[kSp] = kStack;
    ASSERT_EQ(unwind_thread(&t, code.maps, memory.reader()), 0);
    std::vector<target_addr> pcs = pcs_of(t.frames);
    ASSERT_EQ(pcs.size(), uint32_t{FRAME_LIST_MAX_FRAMES});
    for (target_addr pc : pcs) EXPECT_EQ(pc, code.leaf);
    EXPECT_EQ(t.frames->last->sp, kStack + kWord * (FRAME_LIST_MAX_FRAMES - 1));
  }
  {
    // The same sp with another pc: the stack-top guess keeps esp.
    SCOPED_TRACE("same sp, another pc");
    fake_memory& memory = fresh_memory(&code);
    memory.set_word(kStack, code.jit);
    target_thread t = make_thread(THREAD_STATE_ATTACHED);
    t.regs.r[kPc] = 0x2000;
    t.regs.r[kSp] = kStack;
    ASSERT_EQ(unwind_thread(&t, code.maps, memory.reader()), 0);
    EXPECT_EQ(pcs_of(t.frames), (std::vector<target_addr>{0x2000, code.jit - 1}));
  }
  map_list_release(code.maps);
}

// Every frame after the first lies in code, except one that a signal frame
// restored: a return address elsewhere, from the stack top or from a
// call-frame row, ends the walk.
TEST(FrameWalker, EveryCallerLiesInCode) {
  walker_code code;
  ASSERT_NO_FATAL_FAILURE(load_walker_code(&code));
  const target_addr nothing = 0x13;  // never mapped
  const target_addr context = kStack + 2 * kPage;
  const target_addr interrupted_sp = kStack + kPage;
  struct Case {
    const char* what;
    target_addr pc;                  // frame 0
    target_addr word;                // at sp, or the restored pc at a signal frame
    std::vector<target_addr> pcs;    // the frames' pcs
  } cases[] = {
      {"stack top into read-only data", 0x2000, code.data, {0x2000}},
      {"stack top into an anonymous read-only mapping", 0x2000, code.jit_data, {0x2000}},
      {"stack top into nothing", 0x2000, nothing, {0x2000}},
      // Code without call-frame information, after a guess from a pc in no
      // mapping: the two guesses are all there is, and both are kept.
      {"stack top into code without an ELF", 0x2000, code.jit, {0x2000, code.jit - 1}},
      {"call-frame row into read-only data", code.leaf, code.data, {code.leaf}},
      {"call-frame row into nothing", code.leaf, nothing, {code.leaf}},
      {"call-frame row into code", code.leaf, code.jit, {code.leaf, code.jit - 1}},
      // Where the signal came in, wherever that is; the stack top there
      // (0) then leads nowhere.
      {"signal frame into read-only data", code.restorer, code.data, {code.restorer, code.data}},
      {"signal frame into nothing", code.restorer, nothing, {code.restorer, nothing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_memory& memory = fresh_memory(&code);
    memory.map(kStack, kPage);
    memory.map(interrupted_sp, kPage);
    if (c.pc == code.restorer) {
      set_rt_signal_frame(&memory, kStack, context, c.word, interrupted_sp);
    } else {
      memory.set_word(kStack, c.word);
    }
    target_thread t = make_thread(THREAD_STATE_ATTACHED);
    t.regs.r[kPc] = c.pc;
    t.regs.r[kSp] = kStack;
    ASSERT_EQ(unwind_thread(&t, code.maps, memory.reader()), 0);
    EXPECT_EQ(pcs_of(t.frames), c.pcs);
    if (c.pc == 0x2000) {
      // Frame 0 in no mapping: no name, rel_pc the pc; the guess keeps esp.
      EXPECT_EQ(t.frames->first->has_map, 0);
      EXPECT_EQ(t.frames->first->rel_pc, target_addr{0x2000});
      EXPECT_EQ(t.frames->first->function_name, nullptr);
      EXPECT_EQ(t.frames->last->sp, kStack);
    }
  }
  map_list_release(code.maps);
}

// Stacks of garbage under a pc in our own code, walked with our real map
// list: every walk ends, within the frame limit, without a crash.
TEST(FrameWalker, GarbageStacksEndTheWalk) {
  map_list* maps = nullptr;
  const proc_files files = live_proc(getpid());
  ASSERT_EQ(map_list_load(&files, &maps), 0);
  const target_addr leaf = addr_of(reinterpret_cast<const volatile void*>(&walker_leaf));
  // One page of stack followed by a hole: a CFA there cannot be read.
  fake_memory memory;
  const uint32_t count = static_cast<uint32_t>(kPage / kWord);

  struct Case {
    const char* what;
    target_addr fill;  // every word; 0 for pseudo-random words
    uint32_t esp_word; // index of sp's word in the region (may be past the readable page)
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
      memory.set_word(kStack + kWord * i,
                      c.fill != 0 ? c.fill : (state % 3 == 0 ? leaf + (state >> 20) : state));
    }
    target_thread t = make_thread(THREAD_STATE_ATTACHED);
    t.regs.r[kPc] = leaf;
    t.regs.r[kSp] = kStack + kWord * c.esp_word;
    t.regs.r[kFp] = kStack + kWord * 16;
    ASSERT_EQ(unwind_thread(&t, maps, memory.reader()), 0);
    ASSERT_NE(t.frames, nullptr);
    EXPECT_GE(t.frames->count, 1u);
    EXPECT_LE(t.frames->count, c.most_frames);
    if (c.fill != 0 && c.esp_word == 0) {
      EXPECT_EQ(t.frames->count, uint32_t{FRAME_LIST_MAX_FRAMES});
    }
  }
  // sp at the top of the address space: the CFA wraps to 0.
  target_thread top = make_thread(THREAD_STATE_ATTACHED);
  top.regs.r[kPc] = leaf;
  top.regs.r[kSp] = TARGET_ADDR_MAX - (kWord - 1);
  ASSERT_EQ(unwind_thread(&top, maps, memory.reader()), 0);
  EXPECT_EQ(top.frames->count, 1u);
  map_list_release(maps);
}

TEST(FrameWalker, ThreadsWithoutRegistersAreNotUnwound) {
  for (target_thread_state state : {THREAD_STATE_NO_REGS, THREAD_STATE_ATTACH_FAILED,
                                    THREAD_STATE_WAIT_FAILED}) {
    target_thread t = make_thread(state);
    fake_memory memory;
    EXPECT_EQ(unwind_thread(&t, nullptr, memory.reader()), ZV_ERR_NOT_UNWINDABLE);
    EXPECT_EQ(memory.reads(), 0u);
    EXPECT_EQ(t.frames, nullptr);
  }
}

TEST(FrameWalker, UnreadableStackEndsAfterTheFirstFrame) {
  target_thread t = make_thread(THREAD_STATE_ATTACHED);
  t.regs.r[kPc] = 0x2000;
  t.regs.r[kSp] = 0x10;  // never mapped
  fake_memory memory;
  memory.set_word(kStack, 0x13);
  ASSERT_EQ(unwind_thread(&t, nullptr, memory.reader()), 0);
  EXPECT_EQ(t.frames->count, 1u);
}

TEST(FrameWalker, AStackWordEqualToThePcEndsTheWalk) {
  fake_memory memory;
  memory.set_word(kStack, 0x2000);
  target_thread t = make_thread(THREAD_STATE_ATTACHED);
  t.regs.r[kPc] = 0x2000;
  t.regs.r[kSp] = kStack;
  ASSERT_EQ(unwind_thread(&t, nullptr, memory.reader()), 0);
  EXPECT_EQ(t.frames->count, 1u);
}
