// One unwinding step through an ELF image's call-frame tables: its
// .debug_frame first, then its .eh_frame (or the search table over it).
#ifndef ZV_DUMPER_UNWIND_IMAGE_STEP_H
#define ZV_DUMPER_UNWIND_IMAGE_STEP_H

#include <stdint.h>

#include "dumper/memory/regs_x86.h"

struct elf_image;
struct mem_reader;

// Steps with cfi_step (dwarf_cfa.h) through image->debug_frame_cfi and,
// when that is absent or fails, through image->eh_frame_cfi. `rel_pc` is
// the frame's pc in the image's address space; `memory` reads the crashed
// process (offset = address). Returns 0 with regs the
// caller's registers and *finished set when the caller's pc is 0; or
// ZV_ERR_MISSING when the image is null, has neither index, or both fail
// (ZV_ERR_NO_MEMORY instead when a table failed for want of memory), with
// regs as they came in. Each attempt starts from the frame's own
// registers. Logs only what cfi_step logs.
int elf_image_step(elf_image* image, const mem_reader* memory, uint32_t rel_pc, regs_x86* regs,
                   bool* finished);

#endif
