/*
 * Caps the process's own address space through the soft RLIMIT_AS, passing the hard limit back
 * unchanged.
 */
#include "dumper/address_space_limit.h"

#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define ZV_SANITIZED 1
#endif
#endif

void limit_address_space() {
#ifndef ZV_SANITIZED
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= DUMPER_ADDRESS_SPACE_MAX) return;
  limit.rlim_cur = DUMPER_ADDRESS_SPACE_MAX;
  // setrlimit refuses a soft limit above the hard one: under a hard limit of 256 MiB, 512 MiB is
  // cut to 256.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) {
    limit.rlim_cur = limit.rlim_max;
  }
  setrlimit(RLIMIT_AS, &limit);
#endif
}
