// The system's page size, for code that aligns reads and mappings to it.
#ifndef ZV_COMMON_PAGE_SIZE_H
#define ZV_COMMON_PAGE_SIZE_H

#include <stdint.h>

// What system_page_size gives when the system does not say: the page of
// every i386 and ARM Linux the dumper runs on.
#define ZV_PAGE_SIZE_FALLBACK 4096u

// sysconf(_SC_PAGESIZE), or ZV_PAGE_SIZE_FALLBACK when that fails.
uint32_t system_page_size();

#endif
