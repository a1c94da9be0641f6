#include "dumper/records/backtrace_record.h"

#include <stddef.h>
#include <stdio.h>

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

}  // namespace

int write_backtrace(int fd, const frame_data* frames, uint32_t count) {
  int rc = write_string(fd, "backtrace:\n");
  if (rc != 0) return rc;
  char offset[64];
  char function[kFunctionText];
  char escaped_function[kEscapedFunction];
  for (uint32_t i = 0; i < count; i++) {
    const frame_data* f = &frames[i];
    offset[0] = '\0';
    if (f->image_start_offset != 0) {
      snprintf(offset, sizeof(offset), " (offset 0x%" ADDRESS_PRIx ")", f->image_start_offset);
    }
    function[0] = '\0';
    if (f->function_name != nullptr) {
      // Symbol names come from the crashed process's files: escaped too.
      text_escape(escaped_function, sizeof(escaped_function), f->function_name, 0);
      if (f->function_offset != 0) {
        snprintf(function, sizeof(function), " (%s+%zu)", escaped_function,
                 static_cast<size_t>(f->function_offset));
      } else {
        snprintf(function, sizeof(function), " (%s)", escaped_function);
      }
    }
    rc = write_format(fd, "    #%02zu pc " ADDRESS_FORMAT "  %s%s%s\n",
                      static_cast<size_t>(f->index), f->rel_pc, f->location, offset, function);
    if (rc != 0) return rc;
  }
  return write_string(fd, "\n");
}
