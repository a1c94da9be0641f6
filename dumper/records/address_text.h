// How the report writes an address or a word of the crashed process: in
// TARGET_ADDR_HEX_DIGITS hex digits, 8 in the i386 build and 16 in the
// 64-bit builds (the symbolizers read exactly that many once the header
// names a 64-bit ABI). Every record takes its widths from here.
#ifndef ZV_DUMPER_RECORDS_ADDRESS_TEXT_H
#define ZV_DUMPER_RECORDS_ADDRESS_TEXT_H

#include <inttypes.h>

#include "common/line_builder.h"
#include "dumper/memory/target_address.h"

// The printf conversion of a target_addr, and its width as text, to be put
// together as the line needs: "%0" ADDRESS_DIGITS ADDRESS_PRIx is the
// zero-padded address.
#if TARGET_ADDR_BITS == 64
#define ADDRESS_PRIx PRIx64
#define ADDRESS_PRIu PRIu64
#define ADDRESS_DIGITS "16"
// A word that could not be read, and the stack's gap, one per column.
#define ADDRESS_DASHES "----------------"
#define ADDRESS_DOTS "................"
#else
#define ADDRESS_PRIx PRIx32
#define ADDRESS_PRIu PRIu32
#define ADDRESS_DIGITS "8"
#define ADDRESS_DASHES "--------"
#define ADDRESS_DOTS "........"
#endif

#define ADDRESS_FORMAT "%0" ADDRESS_DIGITS ADDRESS_PRIx

static_assert(sizeof(ADDRESS_DASHES) - 1 == TARGET_ADDR_HEX_DIGITS, "a column of dashes");
static_assert(sizeof(ADDRESS_DOTS) - 1 == TARGET_ADDR_HEX_DIGITS, "a column of dots");

// ADDRESS_FORMAT of value, without the formatter.
inline void line_append_address(line_builder* line, target_addr value) {
#if TARGET_ADDR_BITS == 64
  line_append_hex16(line, value);
#else
  line_append_hex8(line, value);
#endif
}

#endif
