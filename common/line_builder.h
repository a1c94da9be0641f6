// A line built piece by piece in a fixed buffer. A piece that does not fit
// is cut at the buffer's last byte, and later pieces add nothing: a long
// line is shortened, never overrun. The text stays NUL-terminated after
// every append. The text and hex appends are inline: the stack section
// builds some twenty thousand lines for a large process.
#ifndef ZV_COMMON_LINE_BUILDER_H
#define ZV_COMMON_LINE_BUILDER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct line_builder {
  char* text;
  size_t size;  // bytes at text, the NUL included; at least 1
  size_t used;  // characters in text, at most size - 1
};

// Starts an empty line in buffer (size >= 1 bytes).
inline void line_builder_init(line_builder* line, char* buffer, size_t size) {
  line->text = buffer;
  line->size = size;
  line->used = 0;
  buffer[0] = '\0';
}

// Appends the C library's vsnprintf of format. Not signal-safe.
void line_append(line_builder* line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends length bytes of text: what line_append(line, "%s", text) does
// for a text without a NUL in its first length bytes, without the
// formatter.
inline void line_append_text(line_builder* line, const char* text, size_t length) {
  if (line->used >= line->size - 1) return;
  size_t room = line->size - 1 - line->used;
  size_t n = length < room ? length : room;
  memcpy(line->text + line->used, text, n);
  line->used += n;
  line->text[line->used] = '\0';
}

// "%08x" of value.
inline void line_append_hex8(line_builder* line, uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char text[8];
  for (int i = 7; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 0xf];
  line_append_text(line, text, sizeof(text));
}

// "%016llx" of value: the width of a 64-bit address or word.
inline void line_append_hex16(line_builder* line, uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char text[16];
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 0xf];
  line_append_text(line, text, sizeof(text));
}

#endif
