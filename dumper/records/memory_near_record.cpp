#include "dumper/records/memory_near_record.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/output.h"
#include "common/page_size.h"
#include "dumper/memory/regs_x86.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/process/target_process.h"

namespace {

const uint32_t kLineBytes = 16;

// Fills window with what can be read of [start, start + 256). The readable
// part is [skip, skip + count) of the span, its bytes at window[0..count).
void read_window(const mem_reader* memory, uint32_t start, uint8_t* window, uint32_t* skip_out,
                 uint32_t* count_out) {
  memset(window, 0, MEMORY_NEAR_WINDOW);
  uint32_t skip = 0;
  uint32_t count = mem_reader_read(memory, start, window, MEMORY_NEAR_WINDOW) & ~3u;
  if (count == 0) {
    // The window may begin in an unmapped page and reach a mapped one.
    uint32_t page = system_page_size();
    skip = page - start % page;
    if (skip >= 1 && skip <= MEMORY_NEAR_WINDOW - 1) {
      count = mem_reader_read(memory, start + skip, window, MEMORY_NEAR_WINDOW - skip);
    } else {
      skip = 0;
    }
  } else if (count < MEMORY_NEAR_WINDOW) {
    // A reader that stopped early may still deliver the rest.
    count += mem_reader_read(memory, start + count, window + count, MEMORY_NEAR_WINDOW - count);
  }
  *skip_out = skip;
  *count_out = count & ~3u;
}

void put_chars(char* out, const uint8_t* bytes) {
  for (int i = 0; i < 4; i++) out[i] = bytes[i] >= 0x20 && bytes[i] <= 0x7e ? bytes[i] : '.';
}

}  // namespace

uint32_t memory_near_start(uint32_t value) {
  uint32_t start = value & ~3u;
  if (start >= 0x1020) start -= 32;
  // Unsigned: a start below 0x1000 wraps to a huge value as well.
  if (start - 0x1000u > 0xFFFEEF00u) return 0;
  return start;
}

int write_memory_near(int fd, const target_thread* thread, const mem_reader* memory) {
  uint8_t window[MEMORY_NEAR_WINDOW];
  for (int r = 0; r < REGISTER_NAME_COUNT; r++) {
    uint32_t start = memory_near_start(thread->regs.r[register_names[r].dwarf_reg]);
    if (start == 0) continue;
    int rc = write_format(fd, "memory near %s:\n", register_names[r].name);
    if (rc != 0) return rc;
    uint32_t skip = 0;
    uint32_t count = 0;
    read_window(memory, start, window, &skip, &count);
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
