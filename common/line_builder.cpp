/*
 * Appends formatted text, counting only the characters that fit.
 */
#include "common/line_builder.h"

#include <stdarg.h>
#include <stdio.h>

void line_append(line_builder* line, const char* format, ...) {
  if (line->used >= line->size - 1) return;
  size_t room = line->size - line->used;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line->text + line->used, room, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the uncut length: 10 with room 4 adds 3.
  line->used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}
