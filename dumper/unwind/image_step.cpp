#include "dumper/unwind/image_step.h"

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/unwind/dwarf_cfa.h"

int elf_image_step(elf_image* image, uint32_t rel_pc, regs_x86* regs, bool* finished) {
  *finished = false;
  if (image == nullptr) return ZV_ERR_MISSING;
  // .debug_frame first: where both exist it is the more complete table
  // (the compiler emits it for every function under -g).
  if (image->debug_frame_cfi != nullptr &&
      cfi_step(image->debug_frame_cfi, regs, rel_pc, finished) == 0) {
    return 0;
  }
  if (image->eh_frame_cfi != nullptr &&
      cfi_step(image->eh_frame_cfi, regs, rel_pc, finished) == 0) {
    return 0;
  }
  *finished = false;
  return ZV_ERR_MISSING;
}
