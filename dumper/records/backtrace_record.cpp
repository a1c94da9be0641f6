#include "dumper/records/backtrace_record.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/line_builder.h"
#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/records/address_text.h"
#include "dumper/records/thread_snapshot.h"

namespace {

// "    #NNN pc XXXXXXXX  ", the offset text (20 at most) and the newline
// leave 980 bytes of one formatted write (1023) for the location (511) and
// the function text: " (", the name, "+", the offset's digits and ")".
// Wider addresses take their digits twice, from the pc and from the offset
// text, and the function's offset takes up to 20 decimal digits.
constexpr size_t kOffsetDigits = TARGET_ADDR_BITS == 64 ? 20 : 10;
constexpr size_t kFunctionText = 470 - 2 * (TARGET_ADDR_HEX_DIGITS - 8);
constexpr size_t kEscapedFunction = kFunctionText - (4 + kOffsetDigits);

// One formatted write's room, as write_format has it: a longer line is
// cut to its last byte, which becomes the newline.
constexpr size_t kLineSize = 1024;

// "%0*llu" of value, at least `width` digits.
void append_decimal(line_builder* line, uint64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || n < width);
  line_append_text(line, digits + sizeof(digits) - n, static_cast<size_t>(n));
}

// "%llx" of value.
void append_hex(line_builder* line, uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  do {
    digits[sizeof(digits) - 1 - n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  line_append_text(line, digits + sizeof(digits) - n, static_cast<size_t>(n));
}

void append_string(line_builder* line, const char* text) { line_append_text(line, text, strlen(text)); }

}  // namespace

// Each line is what "    #%02zu pc ADDRESS  %s (offset 0x%x) (%s+%zu)\n"
// makes of the frame, built without the C library's formatter: a large
// process has thousands of frames.
int write_backtrace(int fd, const frame_data* frames, uint32_t count) {
  int rc = write_string(fd, "backtrace:\n");
  if (rc != 0) return rc;
  char text[kLineSize];
  char escaped_function[kEscapedFunction];
  for (uint32_t i = 0; i < count; i++) {
    const frame_data* f = &frames[i];
    line_builder line;
    line_builder_init(&line, text, sizeof(text));
    line_append_text(&line, "    #", 5);
    append_decimal(&line, f->index, 2);
    line_append_text(&line, " pc ", 4);
    line_append_address(&line, f->rel_pc);
    line_append_text(&line, "  ", 2);
    append_string(&line, f->location);
    if (f->image_start_offset != 0) {
      line_append_text(&line, " (offset 0x", 11);
      append_hex(&line, f->image_start_offset);
      line_append_text(&line, ")", 1);
    }
    if (f->function_name != nullptr) {
      // Symbol names come from the crashed process's files: escaped too,
      // and cut to their room as they always were.
      text_escape(escaped_function, sizeof(escaped_function), f->function_name, 0);
      line_append_text(&line, " (", 2);
      append_string(&line, escaped_function);
      if (f->function_offset != 0) {
        line_append_text(&line, "+", 1);
        append_decimal(&line, static_cast<size_t>(f->function_offset), 1);
      }
      line_append_text(&line, ")", 1);
    }
    // A line that filled the buffer was cut: its last byte ends it.
    if (line.used == sizeof(text) - 1) {
      text[line.used - 1] = '\n';
    } else {
      line_append_text(&line, "\n", 1);
    }
    rc = write_fully(fd, text, line.used);
    if (rc != 0) return rc;
  }
  return write_string(fd, "\n");
}
