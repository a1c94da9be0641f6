// libFuzzer target: one ELF image or one raw call-frame section, opened
// through a buffer reader and questioned the way the walker questions it.
//
// Input: a header (elf_cfi_input.h: 47 bytes in i386, 155 in x86_64), a
// stack window, then the data. Words are of the build's address size W,
// little-endian.
//   byte 0       mode: 0 the data is an ELF image; 1, 2, 3 the data is one
//                .debug_frame, .eh_frame or .eh_frame_hdr table (cfi_kind
//                mode - 1) spanning the whole buffer
//   W bytes      the pc to look up
//   W bytes each the frame's registers by DWARF number up to the pc
//                (i386 eax..eip, x86_64 rax..rip)
//   W bytes      the address of the stack window's first byte
//   2 bytes      the window's length (at most kMaxStack; cut to the input)
//   then         the window's bytes, then the data
// After a step that finds a caller, the walk goes on from the caller's
// return address, as the frame walker would, for a few frames.
//
// The "crashed process" memory is the stack window: every rule that reads
// memory (saved registers, expressions that dereference) reads it, and
// reads outside it fail, as at a hole. The target counts the executions
// whose walk got past frame 0 and prints the count at exit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/elf/elf_symbols.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/memory/target_regs.h"
#include "dumper/unwind/dwarf_cfa.h"
#include "dumper/unwind/image_step.h"
#include "elf_cfi_input.h"
#include "platform/log_capture.h"

namespace {

// The largest stack window an input may carry.
const uint32_t kMaxStack = 4096;
const int kMaxFrames = 8;

// Executions, and those whose walk stepped to a caller at least once.
unsigned long g_executions = 0;
unsigned long g_past_frame0 = 0;

void report_counts() {
  fprintf(stderr, "elf_cfi_fuzz: %lu of %lu executions walked past frame 0\n", g_past_frame0,
          g_executions);
}

// The stack window as process memory: offset = address.
struct window_state {
  target_addr base;
  const uint8_t* data;
  uint32_t size;
};

uint32_t window_read(void* state, target_addr address, void* dst, uint32_t len) {
  const window_state* w = static_cast<const window_state*>(state);
  target_addr at = address - w->base;  // wraps below the base: out of range
  if (at >= w->size) return 0;
  uint32_t n = w->size - static_cast<uint32_t>(at);
  if (n > len) n = len;
  memcpy(dst, w->data + at, n);
  return n;
}

void window_destroy(mem_reader* reader) { reader->state = nullptr; }

const mem_reader_ops window_ops = {window_destroy, window_read};

target_addr load_word(const uint8_t* p) {
  target_addr v;
  memcpy(&v, p, sizeof(v));
  return v;
}

void query_index(cfi_index* index, target_addr pc) {
  if (index == nullptr) return;
  fde_record* fde;
  if (cfi_search_fde(index, pc, &fde) == 0) fde_record_release(fde);
}

// Returns the number of frames stepped to a caller.
int fuzz_image(mem_reader* reader, const mem_reader* memory, target_addr pc, target_regs* regs) {
  (void)elf_has_elf32_header(reader);
  (void)elf_image_extent(reader);
  elf_image* image = nullptr;
  target_addr bias = 0;
  if (elf_image_open(reader, &image, &bias) != 0) return 0;
  (void)elf_image_soname(image);
  int frame = 0;
  for (; frame < kMaxFrames; ++frame) {
    char* name = nullptr;
    target_addr offset = 0;
    if (elf_image_find_function(image, pc, &name, &offset) == 0) free(name);
    query_index(image->debug_frame_cfi, pc);
    query_index(image->eh_frame_cfi, pc);
    bool finished = false;
    if (elf_image_step(image, memory, pc, regs, &finished) != 0 || finished) break;
    pc = regs->r[kInputPc] - 1;
  }
  elf_image_release(image);
  return frame;
}

int fuzz_table(mem_reader* reader, const mem_reader* memory, uint32_t size, uint32_t kind,
               target_addr pc, target_regs* regs) {
  cfi_index* index = cfi_index_create(reader, 0, 0, 0, size, kind);
  if (index == nullptr) return 0;
  int frame = 0;
  for (; frame < kMaxFrames; ++frame) {
    query_index(index, pc);
    bool finished = false;
    if (cfi_step(index, memory, regs, pc, &finished) != 0 || finished) break;
    pc = regs->r[kInputPc] - 1;
  }
  cfi_index_release(index);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The interpreter's warnings would flood the fuzzer's output.
  platform_log_set_quiet(true);
  atexit(report_counts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t len) {
  if (len < kHeaderSize || len - kHeaderSize > 0x7FFFFFFF) return 0;
  const uint32_t mode = input[0] & 3;
  const target_addr pc = load_word(input + kInputPcAt);
  target_regs regs;
  memset(&regs, 0, sizeof(regs));
  for (uint32_t r = 0; r < kInputRegs; ++r) {
    regs.r[r] = load_word(input + kInputRegsAt + TARGET_ADDR_SIZE * r);
  }
  size_t rest = len - kHeaderSize;
  uint32_t stack_size =
      static_cast<uint32_t>(input[kInputWindowSizeAt] | (input[kInputWindowSizeAt + 1] << 8));
  if (stack_size > kMaxStack) stack_size = kMaxStack;
  if (stack_size > rest) stack_size = static_cast<uint32_t>(rest);

  // Both copies are exact-size, so ASan sees any read past their ends.
  uint8_t* stack = static_cast<uint8_t*>(malloc(stack_size == 0 ? 1 : stack_size));
  if (stack == nullptr) return 0;
  if (stack_size != 0) memcpy(stack, input + kHeaderSize, stack_size);
  window_state window = {load_word(input + kInputWindowAt), stack, stack_size};
  mem_reader memory = {&window, &window_ops};

  const uint32_t size = static_cast<uint32_t>(rest - stack_size);
  uint8_t* data = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (data == nullptr) {
    free(stack);
    return 0;
  }
  if (size != 0) memcpy(data, input + kHeaderSize + stack_size, size);
  mem_reader* reader = buffer_reader_create(data, size);
  if (reader == nullptr) {
    free(data);
    free(stack);
    return 0;
  }
  int frames = mode == 0 ? fuzz_image(reader, &memory, pc, &regs)
                         : fuzz_table(reader, &memory, size, mode - 1, pc, &regs);
  g_executions++;
  if (frames > 0) g_past_frame0++;
  mem_reader_release(reader);
  free(stack);
  return 0;
}
