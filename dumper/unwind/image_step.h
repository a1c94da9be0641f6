// One unwinding step through an ELF image's call-frame tables.
#ifndef ZV_DUMPER_UNWIND_IMAGE_STEP_H
#define ZV_DUMPER_UNWIND_IMAGE_STEP_H

#include <stdint.h>

#include "dumper/process/regs_x86.h"

struct elf_image;

// Steps with cfi_step through the image's .debug_frame index and, when that
// is absent or fails, through its .eh_frame index, starting from the
// registers as the first attempt left them. Returns 0 (regs hold the
// caller's, *finished set when its pc is 0) or ZV_ERR_MISSING when neither
// index exists or both fail.
int elf_image_step(elf_image* image, uint32_t rel_pc, regs_x86* regs, bool* finished);

#endif
