/*
 * Prints gathered memory windows as hexadecimal words with their printable characters beside them,
 * 16 bytes to a line. write_memory_near walks the blocks in order and builds each line in a stack
 * buffer, taking a word's number from word_at and its characters from put_chars. The bytes come
 * from the blocks themselves, and a word that a block does not fully hold becomes dashes and dots.
 */
#include "dumper/records/memory_near_record.h"

#include <stdio.h>
#include <string.h>

#include "common/line_builder.h"
#include "common/output.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/records/address_text.h"
#include "dumper/records/thread_snapshot.h"

namespace {

const uint32_t kLineBytes = 16;
// "    ADDRESS", a word or its dashes per word, two spaces, the characters
// and the newline.
constexpr size_t kLineSize = 4 + TARGET_ADDR_HEX_DIGITS +
                             (kLineBytes / TARGET_ADDR_SIZE) * (1 + TARGET_ADDR_HEX_DIGITS) + 2 +
                             kLineBytes + 1 + 1;

void put_chars(char* out, const uint8_t* bytes) {
  for (int i = 0; i < TARGET_ADDR_SIZE; i++) {
    out[i] = bytes[i] >= 0x20 && bytes[i] <= 0x7e ? bytes[i] : '.';
  }
}

// The little-endian word at bytes.
target_addr word_at(const uint8_t* bytes) {
  // Goes from the last byte down so that the first ends up lowest: with 4-byte words, 78 56 34 12
  // gives 0x12345678.
  target_addr word = 0;
  for (int i = TARGET_ADDR_SIZE - 1; i >= 0; i--) word = word << 8 | bytes[i];
  return word;
}

}  // namespace

int write_memory_near(int fd, const memory_near_data* near) {
  const arch_desc* arch = near->arch != nullptr ? near->arch : arch_desc_own();
  for (uint32_t b = 0; b < near->count; b++) {
    const memory_near_block* block = &near->blocks[b];
    const target_addr start = block->start;
    const uint32_t skip = block->skip;
    const uint32_t count = block->count;
    const uint8_t* window = block->bytes;
    int rc = write_format(fd, "memory near %s:\n", arch->near[block->reg].name);
    if (rc != 0) return rc;
    for (uint32_t line = 0; line < MEMORY_NEAR_WINDOW; line += kLineBytes) {
      char text[kLineSize];
      char chars[kLineBytes];
      line_builder out;
      line_builder_init(&out, text, sizeof(text));
      line_append_text(&out, "    ", 4);
      line_append_address(&out, start + line);
      for (uint32_t pos = line; pos < line + kLineBytes; pos += TARGET_ADDR_SIZE) {
        char* ch = chars + (pos - line);
        line_append_text(&out, " ", 1);
        // The window's bytes begin skip bytes after start, and a word is printed only when all of
        // it is held. With skip 8, count 20 and 8-byte words, positions 8 and 16 are printed but
        // 24 is not, since 32 exceeds 28.
        if (pos >= skip && pos + TARGET_ADDR_SIZE <= skip + count) {
          const uint8_t* bytes = window + (pos - skip);
          line_append_address(&out, word_at(bytes));
          put_chars(ch, bytes);
        } else {
          line_append_text(&out, ADDRESS_DASHES, TARGET_ADDR_HEX_DIGITS);
          memset(ch, '.', TARGET_ADDR_SIZE);
        }
      }
      line_append_text(&out, "  ", 2);
      // chars has no terminating NUL, so its length goes with it.
      line_append_text(&out, chars, kLineBytes);
      line_append_text(&out, "\n", 1);
      rc = write_fully(fd, out.text, out.used);
      if (rc != 0) return rc;
    }
    rc = write_string(fd, "\n");
    if (rc != 0) return rc;
  }
  return 0;
}
