#include "dumper/unwind/image_step.h"

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/unwind/dwarf_cfa.h"

int elf_image_step(elf_image* image, const mem_reader* memory, uint32_t rel_pc, regs_x86* regs,
                   bool* finished) {
  *finished = false;
  if (image == nullptr) return ZV_ERR_MISSING;
  // A failed step may have written some caller registers before it
  // stopped (a rule whose memory was unreadable): the next table must
  // start from the frame's registers, and so must a caller that falls
  // back to the mini debug info or the stack.
  const regs_x86 frame = *regs;
  // .debug_frame first: where both exist it is the more complete table
  // (the compiler emits it for every function under -g).
  cfi_index* tables[2] = {image->debug_frame_cfi, image->eh_frame_cfi};
  for (cfi_index* index : tables) {
    if (index == nullptr) continue;
    if (cfi_step(index, memory, regs, rel_pc, finished) == 0) return 0;
    *regs = frame;
  }
  *finished = false;
  return ZV_ERR_MISSING;
}
