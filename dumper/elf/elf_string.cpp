#include "dumper/elf/elf_string.h"

#include "common/error.h"
#include "dumper/memory/mem_reader.h"

int elf_read_string(const mem_reader* reader, target_addr offset, char* buffer, uint32_t buffer_size,
                    target_addr limit) {
  for (uint32_t count = 0;; ++count) {
    if (count >= buffer_size || count >= limit) return ZV_ERR_NO_ROOM;
    // An offset that wraps cannot be read: the image ends before the end
    // of the address space.
    if (offset + count < offset) return ZV_ERR_MISSING;
    char c;
    if (mem_reader_read(reader, offset + count, &c, 1) != 1) return ZV_ERR_MISSING;
    buffer[count] = c;
    if (c == '\0') return 0;
  }
}
