#include "common/safe_format.h"

#include <stddef.h>
#include <string.h>

// Everything here must stay usable from a fatal-signal handler: no heap, no
// locks, no locale, nothing from stdio. strlen/memcpy/memset and libgcc's
// 64-bit division helpers are the only outside code reached.

namespace {

constexpr unsigned kNumberRoom = 32;  // 22 octal digits of 2^64-1, sign, NUL
constexpr unsigned kPadChunk = 8;
constexpr unsigned kTotalMax = 0x7FFFFFFFu;  // INT_MAX

// The argument size in bytes chosen by the length modifier.
enum arg_size { ARG_CHAR = 1, ARG_SHORT = 2, ARG_INT = 4, ARG_LONG_LONG = 8 };

// The total stops at INT_MAX: an output longer than an int can say has no
// truthful count, and a wrapped one would claim less than was stored.
void add_to_total(format_sink* sink, unsigned count) {
  unsigned total = static_cast<unsigned>(sink->total);
  sink->total = count > kTotalMax - total ? static_cast<int>(kTotalMax)
                                          : static_cast<int>(total + count);
}

}  // namespace

void sink_append(format_sink* sink, const char* text, int length) {
  if (length < 0) length = static_cast<int>(strlen(text));
  add_to_total(sink, static_cast<unsigned>(length));
  if (sink->room < 2) return;
  unsigned copy = static_cast<unsigned>(length);
  if (copy > sink->room - 1) copy = sink->room - 1;
  memcpy(sink->cursor, text, copy);
  sink->cursor[copy] = '\0';
  sink->cursor += copy;
  sink->room -= copy;
}

void sink_pad(format_sink* sink, char character, unsigned count) {
  char chunk[kPadChunk];
  memset(chunk, character, sizeof(chunk));
  while (count > 0) {
    if (sink->room < 2) {
      // Nothing more can be stored: count the rest without looping over it.
      // Added here, not through sink_append: a width above INT_MAX would be
      // a negative length there, which means "measure the text".
      add_to_total(sink, count);
      return;
    }
    unsigned step = count < kPadChunk ? count : kPadChunk;
    sink_append(sink, chunk, static_cast<int>(step));
    count -= step;
  }
}

unsigned parse_decimal(const char* format, unsigned* position) {
  unsigned value = 0;
  unsigned at = *position;
  while (format[at] >= '0' && format[at] <= '9') {
    // Saturates: a width of more digits than an int holds is just huge.
    unsigned digit = static_cast<unsigned>(format[at] - '0');
    value = value > (kTotalMax - digit) / 10 ? kTotalMax : value * 10 + digit;
    ++at;
  }
  *position = at;
  return value;
}

int number_to_text(char* out, unsigned room, uint64_t value, char conversion) {
  if (room == 0) return 0;
  unsigned base = 10;
  if (conversion == 'x' || conversion == 'X') base = 16;
  if (conversion == 'o') base = 8;
  const char* letters = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";

  unsigned length = 0;
  unsigned limit = room - 1;  // keep one byte for the NUL
  if ((conversion == 'd' || conversion == 'i') && static_cast<int64_t>(value) < 0) {
    if (length < limit) out[length++] = '-';
    value = 0 - value;  // magnitude, well defined for INT64_MIN too
  }
  unsigned digits_start = length;
  do {
    if (length >= limit) break;
    out[length++] = letters[value % base];
    value /= base;
  } while (value != 0);
  out[length] = '\0';

  // Digits came least significant first.
  for (unsigned lo = digits_start, hi = length; hi > lo + 1; ++lo, --hi) {
    char t = out[lo];
    out[lo] = out[hi - 1];
    out[hi - 1] = t;
  }
  return static_cast<int>(length);
}

int safe_vsnprintf(char* buffer, unsigned size, const char* format, va_list args) {
  format_sink sink;
  sink.total = 0;
  sink.cursor = buffer;
  sink.room = size;
  if (size != 0) buffer[0] = '\0';

  unsigned pos = 0;
  for (;;) {
    unsigned start = pos;
    while (format[pos] != '\0' && format[pos] != '%') ++pos;
    if (pos > start) sink_append(&sink, format + start, static_cast<int>(pos - start));
    if (format[pos] == '\0') return sink.total;
    ++pos;  // the '%'

    bool zero_pad = false;
    bool left = false;
    bool sign_flag = false;  // ' ' or '+': recorded so the conversion can be refused
    for (;; ++pos) {
      char f = format[pos];
      if (f == '0') zero_pad = true;
      else if (f == '-') left = true;
      else if (f == ' ' || f == '+') sign_flag = true;
      else break;
    }
    if (format[pos] == '\0') {
      sink_append(&sink, "%", 1);
      return sink.total;
    }

    bool has_width = format[pos] >= '0' && format[pos] <= '9';
    unsigned width = has_width ? parse_decimal(format, &pos) : 0;
    bool has_precision = false;
    if (format[pos] == '.') {
      ++pos;
      has_precision = true;
      parse_decimal(format, &pos);
    }

    arg_size size_kind = ARG_INT;
    char modifier = 0;  // which C type the 4-byte size came from
    if (format[pos] == 'h') {
      ++pos;
      size_kind = ARG_SHORT;
      if (format[pos] == 'h') {
        ++pos;
        size_kind = ARG_CHAR;
      }
    } else if (format[pos] == 'l') {
      ++pos;
      modifier = 'l';
      if (format[pos] == 'l') {
        ++pos;
        size_kind = ARG_LONG_LONG;
        modifier = 0;
      }
    } else if (format[pos] == 'z' || format[pos] == 't') {
      modifier = format[pos++];
    }

    char conversion = format[pos];
    if (conversion != '\0') ++pos;

    // Sign flags and precisions are refused before the argument is looked
    // at, so a "%.3s" never touches its string.
    bool supported = conversion != '\0' && strchr("diuxXopsc%", conversion) != nullptr;
    if (!supported || sign_flag || has_precision) return sink.total;

    char number[kNumberRoom];
    const char* text = nullptr;
    int length = 0;
    bool negative_number = false;

    switch (conversion) {
      case 'd':
      case 'i': {
        int64_t v;
        // va_arg with the caller's real type keeps this right on any ABI; on
        // i386 the l, z and t types are one 4-byte slot like int.
        if (size_kind == ARG_LONG_LONG) v = va_arg(args, long long);
        else if (modifier == 'l') v = va_arg(args, long);
        else if (modifier == 'z') v = static_cast<int64_t>(static_cast<ptrdiff_t>(va_arg(args, size_t)));
        else if (modifier == 't') v = va_arg(args, ptrdiff_t);
        else v = va_arg(args, int);
        if (size_kind == ARG_CHAR) v = static_cast<signed char>(v);
        else if (size_kind == ARG_SHORT) v = static_cast<short>(v);
        negative_number = v < 0;
        length = number_to_text(number, sizeof(number), static_cast<uint64_t>(v), conversion);
        text = number;
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        uint64_t v;
        if (size_kind == ARG_LONG_LONG) v = va_arg(args, unsigned long long);
        else if (modifier == 'l') v = va_arg(args, unsigned long);
        else if (modifier == 'z') v = va_arg(args, size_t);
        else if (modifier == 't') v = static_cast<size_t>(va_arg(args, ptrdiff_t));
        else v = va_arg(args, unsigned);
        if (size_kind == ARG_CHAR) v = static_cast<unsigned char>(v);
        else if (size_kind == ARG_SHORT) v = static_cast<unsigned short>(v);
        length = number_to_text(number, sizeof(number), v, conversion);
        text = number;
        break;
      }
      case 'p': {
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        number[0] = '0';
        number[1] = 'x';
        length = 2 + number_to_text(number + 2, sizeof(number) - 2, v, 'x');
        text = number;
        break;
      }
      case 's':
        text = va_arg(args, const char*);
        if (text == nullptr) text = "(null)";
        length = static_cast<int>(strlen(text));
        break;
      case 'c':
        number[0] = static_cast<char>(va_arg(args, int));
        text = number;
        length = number[0] != '\0' ? 1 : 0;
        break;
      case '%':
        text = "%";
        length = 1;
        break;
      default:
        // Unsupported conversion (or the format ended inside one).
        return sink.total;
    }

    unsigned text_length = static_cast<unsigned>(length);
    unsigned pad = has_width && width > text_length ? width - text_length : 0;
    if (pad == 0) {
      sink_append(&sink, text, length);
    } else if (left) {
      // As in printf, "-" wins over "0": padding on the right is spaces.
      sink_append(&sink, text, length);
      sink_pad(&sink, ' ', pad);
    } else if (zero_pad && negative_number) {
      // Zeros go between the sign and the digits ("-0042"), as in printf.
      sink_append(&sink, text, 1);
      sink_pad(&sink, '0', pad);
      sink_append(&sink, text + 1, length - 1);
    } else {
      sink_pad(&sink, zero_pad ? '0' : ' ', pad);
      sink_append(&sink, text, length);
    }
  }
}

int safe_snprintf(char* buffer, unsigned size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = safe_vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}
