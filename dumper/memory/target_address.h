// The crashed process's addresses. A dumper serves processes of its own
// ABI only, so the width is the build's: 32 bits in the i386 build, where
// every wrap-around the readers and the unwinder rely on (the last page of
// the space, the DWARF stack, pc - start + offset) stays 32-bit arithmetic,
// and 64 bits in the 64-bit builds. Lengths of single reads stay uint32_t.
#ifndef ZV_DUMPER_MEMORY_TARGET_ADDRESS_H
#define ZV_DUMPER_MEMORY_TARGET_ADDRESS_H

#include <stdint.h>

#if UINTPTR_MAX > 0xFFFFFFFFu
typedef uint64_t target_addr;
#define TARGET_ADDR_BITS 64
#define TARGET_ADDR_MAX UINT64_MAX
#else
typedef uint32_t target_addr;
#define TARGET_ADDR_BITS 32
#define TARGET_ADDR_MAX UINT32_MAX
#endif

// Bytes of an address, and the hex digits the report prints one with.
#define TARGET_ADDR_SIZE (TARGET_ADDR_BITS / 8)
#define TARGET_ADDR_HEX_DIGITS (TARGET_ADDR_BITS / 4)

#endif
