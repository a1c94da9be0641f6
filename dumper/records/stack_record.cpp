#include "dumper/records/stack_record.h"

#include <stddef.h>

#include "common/line_builder.h"
#include "common/output.h"
#include "dumper/records/address_text.h"
#include "dumper/records/thread_snapshot.h"

namespace {

constexpr char kGapLine[] = "         " ADDRESS_DOTS "  " ADDRESS_DOTS "\n";

// "    #%02d  " of a frame number (0 or more).
void append_frame_label(line_builder* line, int frame_number) {
  char digits[12];
  int n = 0;
  unsigned value = static_cast<unsigned>(frame_number);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < 2) digits[n++] = '0';
  char text[20] = "    #";
  size_t length = 5;
  while (n > 0) text[length++] = digits[--n];
  text[length++] = ' ';
  text[length++] = ' ';
  line_append_text(line, text, length);
}

}  // namespace

int write_stack_lines(int fd, const stack_data* stack, uint32_t first, uint32_t count) {
  char text[STACK_LINE_SIZE];
  line_builder line;
  for (uint32_t i = first; i < first + count && i < stack->count; i++) {
    const stack_line* l = &stack->lines[i];
    if (l->label == STACK_LABEL_GAP) {
      int rc = write_fully(fd, kGapLine, sizeof(kGapLine) - 1);
      if (rc != 0) return rc;
      continue;
    }
    line_builder_init(&line, text, sizeof(text));
    if (l->label >= 0) {
      append_frame_label(&line, l->label);
    } else {
      line_append_text(&line, "         ", 9);
    }
    line_append_address(&line, l->address);
    line_append_text(&line, "  ", 2);
    line_append_address(&line, l->value);
    if (l->note_length != 0) line_append_text(&line, stack->notes + l->note_offset, l->note_length);
    // The newline always fits: an append never lets used pass the last byte.
    size_t used = line.used > STACK_LINE_SIZE - 2 ? STACK_LINE_SIZE - 2 : line.used;
    text[used] = '\n';
    text[used + 1] = '\0';
    int rc = write_string(fd, text);
    if (rc != 0) return rc;
  }
  return 0;
}

int write_stack(int fd, const stack_data* stack) {
  int rc = write_string(fd, "stack:\n");
  if (rc == 0) rc = write_stack_lines(fd, stack, 0, stack->count);
  if (rc != 0) return rc;
  return write_string(fd, "\n");
}
