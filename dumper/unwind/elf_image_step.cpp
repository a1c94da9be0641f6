#include "dumper/unwind/elf_image_step.h"

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/unwind/dwarf_cfa.h"

int elf_image_step(elf_image* image, uint32_t rel_pc, regs_x86* regs, bool* finished) {
  *finished = false;
  // A failed step may have written some caller registers before it
  // stopped; the next table must start from the frame's registers, and a
  // caller that falls back to the stack must see them too.
  const regs_x86 frame = *regs;
  cfi_index* tables[2] = {image->debug_frame_cfi, image->eh_frame_cfi};
  for (cfi_index* index : tables) {
    if (index == nullptr) continue;
    if (cfi_step(index, regs, rel_pc, finished) == 0) return 0;
    *regs = frame;
  }
  *finished = false;
  return ZV_ERR_MISSING;
}
