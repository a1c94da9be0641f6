// How text that comes from outside the dumper (the request's strings, the
// crashed process's thread names, command line, abort message, mapping and
// file names, symbol names of its libraries, lines copied from files and
// tools) is written into the tombstone, so that it can neither start a line
// of its own nor carry control characters to whoever reads the report:
//
//   newline  \n      carriage return  \r      tab  \t      backslash  \\ (two)
//   every other byte below 0x20, and 0x7f: \xHH (two lower-case hex digits)
//
// Every other byte stands for itself, the bytes from 0x80 up too (UTF-8
// names stay readable). Ordinary printable text is therefore unchanged, and
// the form can be undone: a backslash in the output always opens an escape.
// Signal-safe: no allocation, no locks, no locale.
#ifndef ZV_COMMON_TEXT_ESCAPE_H
#define ZV_COMMON_TEXT_ESCAPE_H

#include <stddef.h>

// Lines copied from kernel tables and the log tool keep their tabs: there a
// tab separates columns, and it can neither end nor start a line.
#define TEXT_ESCAPE_KEEP_TAB 0x1u

// The longest escape of one byte ("\xHH").
#define TEXT_ESCAPE_MAX_UNIT 4

// Writes the escaped form of the first length bytes of text (a NUL among
// them is "\x00") into out, which holds size bytes, with snprintf's
// contract: with size >= 1 the stored text is NUL-terminated, and the
// return value is the length the whole escaped text has. Only whole escapes
// are stored: a cut never leaves half an escape at the end.
size_t text_escape_n(char* out, size_t size, const char* text, size_t length, unsigned flags);

// text_escape_n of a NUL-terminated text (which ends at its NUL); a null
// text is the empty text.
size_t text_escape(char* out, size_t size, const char* text, unsigned flags);

// The escaped length of one byte: 1, 2 or 4.
size_t text_escape_unit_length(unsigned char byte, unsigned flags);

// Writes the escaped form of the first length bytes of text to fd, in
// bounded pieces of whole escapes. Returns 0, ZV_ERR_INVALID for a negative
// descriptor, or the code of write_fully.
int write_escaped(int fd, const char* text, size_t length, unsigned flags);

#endif
