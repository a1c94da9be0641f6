// Output and text helpers. Each returns 0, the errno of a failed
// system call, ZV_ERR_SYSCALL when the call left errno 0, or the codes named
// below. Nothing here prints on its own.
#ifndef ZV_COMMON_OUTPUT_H
#define ZV_COMMON_OUTPUT_H

#include <stddef.h>

// Writes all length bytes, repeating on EINTR and after short writes.
// Negative descriptor: ZV_ERR_INVALID. Signal-safe. To the descriptor
// attached to the output buffer (output_buffer.h) the bytes are collected
// instead, and a failed write shows at the flush that makes it: the call
// that filled the buffer, or output_buffer_flush.
int write_fully(int fd, const void* data, size_t length);
// The same straight to the descriptor, past the output buffer. Signal-safe.
int write_fully_direct(int fd, const void* data, size_t length);
// write_fully of a NUL-terminated text; an empty text writes nothing; a
// null text gives ZV_ERR_INVALID. Signal-safe.
int write_string(int fd, const char* text);
// Formats into a 1024-byte buffer with the C library's vsnprintf and writes
// the result. A longer text is cut to its first 1023 bytes, the last of them
// a newline when the format ends with one. An empty result writes nothing.
// Negative descriptor or null format: ZV_ERR_INVALID. Not signal-safe.
int write_format(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the signal-safe formatter. Signal-safe.
int write_format_safe(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Strict decimal: optional leading '-', digits only, 32-bit range.
// Returns 0, or ZV_ERR_INVALID (null, empty, other characters, overflow).
int parse_int(const char* text, int* out);
// Trims white space in place; returns the trimmed text, or null for null.
char* trim_space(char* text);

#endif
