#include "dumper/records/memory_near_record.h"

#include <stdio.h>
#include <string.h>

#include "common/output.h"
#include "dumper/memory/regs_x86.h"
#include "dumper/records/thread_snapshot.h"

namespace {

const uint32_t kLineBytes = 16;

void put_chars(char* out, const uint8_t* bytes) {
  for (int i = 0; i < 4; i++) out[i] = bytes[i] >= 0x20 && bytes[i] <= 0x7e ? bytes[i] : '.';
}

}  // namespace

int write_memory_near(int fd, const memory_near_data* near) {
  for (uint32_t b = 0; b < near->count; b++) {
    const memory_near_block* block = &near->blocks[b];
    const uint32_t start = block->start;
    const uint32_t skip = block->skip;
    const uint32_t count = block->count;
    const uint8_t* window = block->bytes;
    int rc = write_format(fd, "memory near %s:\n", register_names[block->reg].name);
    if (rc != 0) return rc;
    for (uint32_t line = 0; line < MEMORY_NEAR_WINDOW; line += kLineBytes) {
      char hex[128];
      char chars[kLineBytes + 1];
      int used = snprintf(hex, sizeof(hex), "    %08x", start + line);
      for (uint32_t pos = line; pos < line + kLineBytes; pos += 4) {
        char* ch = chars + (pos - line);
        if (pos >= skip && pos + 4 <= skip + count) {
          const uint8_t* bytes = window + (pos - skip);
          uint32_t word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 |
                          static_cast<uint32_t>(bytes[3]) << 24;
          used += snprintf(hex + used, sizeof(hex) - used, " %08x", word);
          put_chars(ch, bytes);
        } else {
          used += snprintf(hex + used, sizeof(hex) - used, " --------");
          memcpy(ch, "....", 4);
        }
      }
      chars[kLineBytes] = '\0';
      rc = write_format(fd, "%s  %s\n", hex, chars);
      if (rc != 0) return rc;
    }
    rc = write_string(fd, "\n");
    if (rc != 0) return rc;
  }
  return 0;
}
