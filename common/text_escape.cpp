#include "common/text_escape.h"

#include <string.h>

#include "common/error.h"
#include "common/output.h"

namespace {

// One write of write_escaped: a few hundred bytes on the stack, so that a
// long copied line costs neither a heap buffer nor a write per byte.
constexpr size_t kWriteChunk = 256;

const char kHexDigits[] = "0123456789abcdef";

// The escape of one byte into unit (TEXT_ESCAPE_MAX_UNIT bytes); returns
// its length.
size_t escape_unit(unsigned char byte, unsigned flags, char* unit) {
  char letter = 0;
  switch (byte) {
    case '\n': letter = 'n'; break;
    case '\r': letter = 'r'; break;
    case '\t':
      if ((flags & TEXT_ESCAPE_KEEP_TAB) != 0) break;
      letter = 't';
      break;
    case '\\': letter = '\\'; break;
    default: break;
  }
  if (letter != 0) {
    unit[0] = '\\';
    unit[1] = letter;
    return 2;
  }
  if ((byte < 0x20 && !(byte == '\t' && (flags & TEXT_ESCAPE_KEEP_TAB) != 0)) || byte == 0x7f) {
    unit[0] = '\\';
    unit[1] = 'x';
    unit[2] = kHexDigits[byte >> 4];
    unit[3] = kHexDigits[byte & 0xf];
    return 4;
  }
  unit[0] = static_cast<char>(byte);
  return 1;
}

}  // namespace

size_t text_escape_unit_length(unsigned char byte, unsigned flags) {
  char unit[TEXT_ESCAPE_MAX_UNIT];
  return escape_unit(byte, flags, unit);
}

// True for a byte that stands for itself (escape_unit's length 1).
inline bool plain_byte(unsigned char byte, unsigned flags) {
  if (byte >= 0x20) return byte != '\\' && byte != 0x7f;
  return byte == '\t' && (flags & TEXT_ESCAPE_KEEP_TAB) != 0;
}

size_t text_escape_n(char* out, size_t size, const char* text, size_t length, unsigned flags) {
  size_t total = 0;
  size_t stored = 0;
  bool full = size == 0;
  for (size_t i = 0; i < length;) {
    // Names and lines are nearly all plain bytes: a run of them is copied
    // at once, cut where the buffer ends as byte by byte it would be.
    size_t end = i;
    while (end < length && plain_byte(static_cast<unsigned char>(text[end]), flags)) ++end;
    if (end != i) {
      size_t run = end - i;
      total += run;
      if (!full) {
        size_t room = size - 1 - stored;
        size_t n = run < room ? run : room;
        memcpy(out + stored, text + i, n);
        stored += n;
        full = n < run;
      }
      i = end;
      continue;
    }
    char unit[TEXT_ESCAPE_MAX_UNIT];
    size_t unit_length = escape_unit(static_cast<unsigned char>(text[i++]), flags, unit);
    total += unit_length;
    // Once one escape did not fit, nothing after it is stored either, so
    // the stored text is a prefix of the whole.
    if (full) continue;
    if (stored + unit_length > size - 1) {
      full = true;
      continue;
    }
    memcpy(out + stored, unit, unit_length);
    stored += unit_length;
  }
  if (size != 0) out[stored] = '\0';
  return total;
}

size_t text_escape(char* out, size_t size, const char* text, unsigned flags) {
  size_t length = text != nullptr ? strlen(text) : 0;
  return text_escape_n(out, size, text, length, flags);
}

int write_escaped(int fd, const char* text, size_t length, unsigned flags) {
  if (fd < 0) return ZV_ERR_INVALID;
  char chunk[kWriteChunk];
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    if (used + TEXT_ESCAPE_MAX_UNIT > sizeof(chunk)) {
      int rc = write_fully(fd, chunk, used);
      if (rc != 0) return rc;
      used = 0;
    }
    used += escape_unit(static_cast<unsigned char>(text[i]), flags, chunk + used);
  }
  return used != 0 ? write_fully(fd, chunk, used) : 0;
}
