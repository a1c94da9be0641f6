/*
 * Asks sysconf on each call; both 0 and -1 select the fallback.
 */
#include "common/page_size.h"

#include <unistd.h>

uint32_t system_page_size() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint32_t>(size) : ZV_PAGE_SIZE_FALLBACK;
}
