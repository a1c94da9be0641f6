// Base64 decoding of the thread whitelist fields: the standard alphabet
// (A-Z a-z 0-9 + /) with "=" as padding.
#ifndef ZV_COMMON_BASE64_H
#define ZV_COMMON_BASE64_H

// Decodes text into a newly allocated, NUL-terminated buffer (the caller
// owns it; free() releases it). Characters outside the alphabet other than
// "=" are ignored wherever they stand; "=" counts as a zero digit and as one
// padding character. The counted characters must be a non-zero multiple of
// four. Decoding stops after the first group holding padding: one "=" keeps
// two of its bytes, two keep one.
// Returns null for null text, a count that is zero or not a multiple of
// four, a group with more than two "=", or when the allocation fails.
// Logs nothing.
char* base64_decode(const char* text);

#endif
