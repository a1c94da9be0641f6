// libFuzzer target: one ELF image or one raw call-frame section, opened
// through a buffer reader and questioned the way the walker questions it.
//
// Input: a 41-byte header, then the data.
//   byte 0       mode: 0 the data is an ELF image; 1, 2, 3 the data is one
//                .debug_frame, .eh_frame or .eh_frame_hdr table (cfi_kind
//                mode - 1) spanning the whole buffer
//   bytes 1-4    the pc to look up (little-endian)
//   bytes 5-40   eax ecx edx ebx esp ebp esi edi eip: the frame's registers
// After a step that finds a caller, the walk goes on from the caller's
// return address, as the frame walker would, for a few frames.
//
// Memory reads of the "crashed process" go to a pid that cannot exist, so
// every rule that reads memory fails at once, the same way every run.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dumper/elf/elf_image.h"
#include "dumper/process/remote_read.h"
#include "dumper/unwind/cfi_index.h"
#include "dumper/unwind/dwarf_cfa.h"
#include "dumper/unwind/image_step.h"
#include "platform/log_capture.h"

namespace {

const size_t kHeaderSize = 41;
// Above any pid_max the kernel allows (2^22).
const int32_t kNoSuchPid = 0x7FFFFFFF;
const int kMaxFrames = 8;

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void query_index(cfi_index* index, uint32_t pc) {
  if (index == nullptr) return;
  fde_record* fde = cfi_find_fde(index, pc);
  if (fde != nullptr) fde_record_release(fde);
}

void fuzz_image(mem_reader* reader, uint32_t pc, regs_x86* regs) {
  (void)elf_has_elf32_header(reader);
  (void)elf_image_extent(reader);
  elf_image* image = nullptr;
  uint32_t bias = 0;
  if (elf_image_open(reader, kNoSuchPid, &image, &bias) != 0) return;
  (void)elf_image_soname(image);
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    char* name = nullptr;
    uint32_t offset = 0;
    if (elf_image_find_function(image, pc, &name, &offset) == 0) free(name);
    query_index(image->debug_frame_cfi, pc);
    query_index(image->eh_frame_cfi, pc);
    bool finished = false;
    if (elf_image_step(image, pc, regs, &finished) != 0 || finished) break;
    pc = regs->r[X86_REG_EIP] - 1;
  }
  elf_image_release(image);
}

void fuzz_table(mem_reader* reader, uint32_t size, uint32_t kind, uint32_t pc, regs_x86* regs) {
  cfi_index* index = cfi_index_create(reader, kNoSuchPid, 0, 0, 0, size, kind);
  if (index == nullptr) return;
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    query_index(index, pc);
    bool finished = false;
    if (cfi_step(index, regs, pc, &finished) != 0 || finished) break;
    pc = regs->r[X86_REG_EIP] - 1;
  }
  cfi_index_release(index);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The interpreter's warnings would flood the fuzzer's output.
  platform_log_set_quiet(true);
  // Keep every failed read to one system call.
  remote_read_set_method(REMOTE_READ_METHOD_VM_READV);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t len) {
  if (len < kHeaderSize || len - kHeaderSize > 0x7FFFFFFF) return 0;
  const uint32_t mode = input[0] & 3;
  const uint32_t pc = load_u32(input + 1);
  regs_x86 regs;
  memset(&regs, 0, sizeof(regs));
  for (int r = 0; r <= X86_REG_EIP; ++r) regs.r[r] = load_u32(input + 5 + 4 * r);

  // The reader owns an exact-size copy, so ASan sees any read past the end.
  const uint32_t size = static_cast<uint32_t>(len - kHeaderSize);
  uint8_t* data = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (data == nullptr) return 0;
  if (size != 0) memcpy(data, input + kHeaderSize, size);
  mem_reader* reader = buffer_reader_create(data, size);
  if (reader == nullptr) {
    free(data);
    return 0;
  }
  if (mode == 0) {
    fuzz_image(reader, pc, &regs);
  } else {
    fuzz_table(reader, size, mode - 1, pc, &regs);
  }
  mem_reader_destroy(reader);
  free(reader);
  return 0;
}
