/*
 * Collects bytes in one heap block that moves when it grows, so a pointer taken from data may be
 * stale after an append. output_spool_init must run first, since append and release read the
 * fields it sets. Throughout, used stays within capacity and capacity within limit.
 */
#include "common/output_spool.h"

#include <stdlib.h>
#include <string.h>

#include "common/error.h"

namespace {

// The first allocation; each later one doubles, up to the limit.
constexpr size_t kFirstCapacity = 64 * 1024;

}  // namespace

void output_spool_init(output_spool* spool, size_t limit) {
  spool->data = nullptr;
  spool->used = 0;
  spool->capacity = 0;
  spool->limit = limit;
}

int output_spool_append(output_spool* spool, const void* data, size_t length) {
  // Subtracting from limit cannot wrap because used never passes it, whereas used + length could
  // overflow.
  if (length > spool->limit - spool->used) return ZV_ERR_RANGE;
  if (length > spool->capacity - spool->used) {
    size_t capacity = spool->capacity == 0 ? kFirstCapacity : spool->capacity;
    while (capacity - spool->used < length) {
      capacity = capacity > spool->limit / 2 ? spool->limit : capacity * 2;
    }
    // Matters for a limit under 64 KiB: with limit 1000 the block is 1000 bytes, enough because
    // length was checked above.
    if (capacity > spool->limit) capacity = spool->limit;
    // Kept apart from spool->data, which realloc leaves valid when it fails.
    char* grown = static_cast<char*>(realloc(spool->data, capacity));
    if (grown == nullptr) return ZV_ERR_NO_MEMORY;
    spool->data = grown;
    spool->capacity = capacity;
  }
  memcpy(spool->data + spool->used, data, length);
  spool->used += length;
  return 0;
}

void output_spool_truncate(output_spool* spool, size_t used) {
  if (used < spool->used) spool->used = used;
}

void output_spool_release(output_spool* spool) {
  free(spool->data);
  output_spool_init(spool, spool->limit);
}
