#include "dumper/unwind/image_step.h"

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/elf/elf_image.h"
#include "dumper/unwind/dwarf_cfa.h"

int elf_image_step(elf_image* image, const mem_reader* memory, target_addr rel_pc,
                   target_regs* regs, bool* finished, const arch_desc* arch) {
  *finished = false;
  if (image == nullptr) return ZV_ERR_MISSING;
  // A failed step may have written some caller registers before it
  // stopped (a rule whose memory was unreadable): the next table must
  // start from the frame's registers, and so must a caller that falls
  // back to the mini debug info or the stack.
  const target_regs frame = *regs;
  // .debug_frame first: where both exist it is the more complete table
  // (the compiler emits it for every function under -g).
  cfi_index* tables[2] = {image->debug_frame_cfi, image->eh_frame_cfi};
  bool out_of_memory = false;
  for (cfi_index* index : tables) {
    if (index == nullptr) continue;
    int rc = cfi_step(index, memory, regs, rel_pc, finished, arch);
    if (rc == 0) return 0;
    // The other table may still step; if none does, say that memory, not
    // the tables, was what failed.
    if (rc == ZV_ERR_NO_MEMORY) out_of_memory = true;
    *regs = frame;
  }
  *finished = false;
  return out_of_memory ? ZV_ERR_NO_MEMORY : ZV_ERR_MISSING;
}
