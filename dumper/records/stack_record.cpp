#include "dumper/records/stack_record.h"

#include <stddef.h>
#include <string.h>

#include "common/output.h"
#include "dumper/records/address_text.h"
#include "dumper/records/thread_snapshot.h"

namespace {

constexpr char kGapLine[] = "         " ADDRESS_DOTS "  " ADDRESS_DOTS "\n";

// "    #%02d  " of a frame number (0 or more) at out; returns its length.
size_t put_frame_label(char* out, int frame_number) {
  char digits[12];
  int n = 0;
  unsigned value = static_cast<unsigned>(frame_number);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < 2) digits[n++] = '0';
  memcpy(out, "    #", 5);
  size_t length = 5;
  while (n > 0) out[length++] = digits[--n];
  out[length++] = ' ';
  out[length++] = ' ';
  return length;
}

// An address or word in the build's width (address_text.h) at out.
size_t put_address(char* out, target_addr value) {
  static const char kDigits[] = "0123456789abcdef";
  constexpr int kDigitCount = TARGET_ADDR_HEX_DIGITS;
  for (int i = kDigitCount - 1; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xf];
  return kDigitCount;
}

// The label, address and value take at most this much of a line; the
// annotation gets the rest.
constexpr size_t kLineHead = 17 + 2 * TARGET_ADDR_HEX_DIGITS + 2;
static_assert(kLineHead < STACK_LINE_SIZE - 2, "a stack line's head always fits");
// Bytes of lines put together before they are written.
constexpr size_t kLineBatchSize = 8192;
static_assert(kLineBatchSize >= STACK_LINE_SIZE, "a batch holds the longest line");

}  // namespace

// Some tens of thousands of lines for a large process: each is put
// together in place, as a line_builder of STACK_LINE_SIZE would cut it
// (at most STACK_LINE_SIZE - 2 characters, then the newline), and the
// text ends at a NUL of the annotation as a C string would. The lines go
// out a batch at a time: one write per line cost more than the line.
int write_stack_lines(int fd, const stack_data* stack, uint32_t first, uint32_t count) {
  char batch[kLineBatchSize];
  size_t batched = 0;
  for (uint32_t i = first; i < first + count && i < stack->count; i++) {
    if (sizeof(batch) - batched < STACK_LINE_SIZE) {
      int rc = write_fully(fd, batch, batched);
      if (rc != 0) return rc;
      batched = 0;
    }
    char* text = batch + batched;
    const stack_line* l = &stack->lines[i];
    if (l->label == STACK_LABEL_GAP) {
      memcpy(text, kGapLine, sizeof(kGapLine) - 1);
      batched += sizeof(kGapLine) - 1;
      continue;
    }
    size_t used = 0;
    if (l->label >= 0) {
      used = put_frame_label(text, l->label);
    } else {
      memcpy(text, "         ", 9);
      used = 9;
    }
    used += put_address(text + used, l->address);
    text[used++] = ' ';
    text[used++] = ' ';
    used += put_address(text + used, l->value);
    bool ends = true;
    if (l->note_length != 0) {
      size_t room = STACK_LINE_SIZE - 2 - used;
      size_t n = l->note_length < room ? l->note_length : room;
      const char* note = stack->notes + l->note_offset;
      const void* nul = memchr(note, '\0', n);
      if (nul != nullptr) {
        n = static_cast<size_t>(static_cast<const char*>(nul) - note);
        ends = false;
      }
      memcpy(text + used, note, n);
      used += n;
    }
    if (ends) text[used++] = '\n';
    batched += used;
  }
  return batched == 0 ? 0 : write_fully(fd, batch, batched);
}

int write_stack(int fd, const stack_data* stack) {
  int rc = write_string(fd, "stack:\n");
  if (rc == 0) rc = write_stack_lines(fd, stack, 0, stack->count);
  if (rc != 0) return rc;
  return write_string(fd, "\n");
}
