// A printf-style formatter that is safe in a signal handler: no allocation,
// no locks, no locale. snprintf's contract for truncation and return value;
// only the conversions the dumper uses (d i u x X o p s c %, widths, the
// "0" and "-" flags, hh h l ll z t). Anything else ends the output quietly:
// an unsupported letter, a "*" width, a precision, or the " " and "+" flags
// stop at that conversion and the result counts only the text before it.
// As in printf, "-" wins over "0", and zero padding of a negative number
// goes after its sign. Differences from printf: "%p" of null is "0x0",
// "%c" of a zero byte is empty text, a lone "%" at the end stays "%".
#ifndef ZV_COMMON_SAFE_FORMAT_H
#define ZV_COMMON_SAFE_FORMAT_H

#include <stdarg.h>
#include <stdint.h>

struct format_sink {
  int total;        // characters the whole output would have had so far
  char* cursor;     // where the next stored character goes
  unsigned room;    // bytes still available at cursor, the NUL included
};

// Formats into buffer (size bytes) and returns the length the whole output
// would have had, or INT_MAX when that is more. With size >= 1 the stored text is always NUL-terminated.
int safe_vsnprintf(char* buffer, unsigned size, const char* format, va_list args);
int safe_snprintf(char* buffer, unsigned size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Appends length characters of text (length < 0: up to its NUL).
void sink_append(format_sink* sink, const char* text, int length);
// Appends count copies of character, in chunks of at most 8.
void sink_pad(format_sink* sink, char character, unsigned count);
// Reads decimal digits at format[*position] and leaves *position at the
// first non-digit; a value above INT_MAX stays INT_MAX.
unsigned parse_decimal(const char* format, unsigned* position);
// Writes the text of value for conversion letter (d i u x X o) into out
// (room bytes, 32 is always enough), NUL-terminated, and returns its length.
// For d and i the value is taken as signed.
int number_to_text(char* out, unsigned room, uint64_t value, char conversion);

#endif
