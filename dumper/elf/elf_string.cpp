#include "dumper/elf/elf_string.h"

#include <string.h>

#include "common/error.h"
#include "dumper/memory/mem_reader.h"

namespace {

// Bytes asked for at once: most symbol names fit, and a read costs the
// same for one byte as for this many.
constexpr uint32_t kStringChunk = 64;

}  // namespace

int elf_read_string(const mem_reader* reader, target_addr offset, char* buffer, uint32_t buffer_size,
                    target_addr limit) {
  uint32_t count = 0;
  for (;;) {
    if (count >= buffer_size || count >= limit) return ZV_ERR_NO_ROOM;
    // An offset that wraps cannot be read: the image ends before the end
    // of the address space.
    const target_addr at = offset + count;
    if (at < offset) return ZV_ERR_MISSING;
    uint32_t want = buffer_size - count < kStringChunk ? buffer_size - count : kStringChunk;
    if (limit - count < want) want = static_cast<uint32_t>(limit - count);
    const target_addr to_end_of_space = static_cast<target_addr>(0) - at;  // 0: all of it
    if (to_end_of_space != 0 && to_end_of_space < want) want = static_cast<uint32_t>(to_end_of_space);
    // A string may end right before what cannot be read: where the chunk
    // cannot be had, its first byte alone is asked for, as byte by byte.
    uint32_t got = mem_reader_read(reader, at, buffer + count, want);
    if (got == 0 && want > 1) got = mem_reader_read(reader, at, buffer + count, 1);
    if (got == 0) return ZV_ERR_MISSING;
    if (memchr(buffer + count, '\0', got) != nullptr) return 0;
    count += got;
  }
}
