// One unwinding step through an ELF image's call-frame tables: its
// .debug_frame first, then its .eh_frame (or the search table over it).
#ifndef ZV_DUMPER_UNWIND_IMAGE_STEP_H
#define ZV_DUMPER_UNWIND_IMAGE_STEP_H

#include <stdint.h>

#include "dumper/memory/arch_desc.h"
#include "dumper/memory/target_regs.h"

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
// registers. `arch` is handed to cfi_step. Logs only what cfi_step logs.
int elf_image_step(elf_image* image, const mem_reader* memory, target_addr rel_pc,
                   target_regs* regs, bool* finished, const arch_desc* arch = arch_desc_own());

#endif
