// arm64's top-byte tags: user space may keep a tag in bits 56-63 of a data
// pointer (the CPU ignores them when it dereferences one), so a register
// or a saved word may carry one. Map lookups and reads of the crashed
// process use the address without it; the report prints values as read.
// The x86 architectures have no tags.
#ifndef ZV_DUMPER_UNWIND_ADDRESS_TAG_H
#define ZV_DUMPER_UNWIND_ADDRESS_TAG_H

#include "dumper/memory/arch_desc.h"
#include "dumper/memory/target_address.h"

// ELF machine number of arm64, as <elf.h> has it.
#define ADDRESS_TAG_MACHINE 183

// The bits an address keeps once its tag is gone: the low 56.
#if TARGET_ADDR_BITS == 64
#define ADDRESS_TAG_KEEP ((target_addr{1} << 56) - 1)
#else
#define ADDRESS_TAG_KEEP TARGET_ADDR_MAX
#endif

inline bool address_tags_used(const arch_desc* arch) {
  return arch->e_machine == ADDRESS_TAG_MACHINE;
}

inline target_addr untag_address(const arch_desc* arch, target_addr address) {
  return address_tags_used(arch) ? address & ADDRESS_TAG_KEEP : address;
}

#endif
