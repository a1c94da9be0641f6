// Mini debug info: the XZ-compressed ELF image that a library may carry in
// its ".gnu_debugdata" section (a symbol table and call-frame data that the
// stripped library lacks). Decoded with liblzma into our own memory and
// opened as a second elf_image.
#ifndef ZV_DUMPER_ELF_MINI_DEBUG_INFO_H
#define ZV_DUMPER_ELF_MINI_DEBUG_INFO_H

#include <stdint.h>

struct elf_image;

// Decodes one complete XZ stream (or several concatenated ones) of size
// bytes at data into a new malloc'd buffer of exactly the decoded length.
// The output buffer starts at 4 times size and doubles before every further
// pass; *passes (when not null) receives the number of passes made. Each
// block's integrity check is verified as the stream declares it; stream
// padding must be a multiple of 4 bytes.
// Returns 0 with *out / *out_size set (*out may be null when the stream
// decodes to nothing), ZV_ERR_NO_MEMORY, ZV_ERR_RANGE (the output would
// exceed 32-bit sizes), or ZV_ERR_BAD_DATA (corrupt or truncated data, a
// failed check, unsupported options, bad padding). Logs nothing.
int mini_debug_info_decode(const uint8_t* data, uint32_t size, uint8_t** out, uint32_t* out_size,
                           uint32_t* passes);

// Decodes image's .gnu_debugdata and opens the result as an elf_image (the
// new image owns its buffer reader). Null, silently,
// when the image has no such section; null with the warning "ELF: create GNU
// interface FAILED" when reading, decoding or opening the result fails. The
// callers (map_elf_function_name, the frame walker) call it at most once per
// mapping and remember the outcome.
elf_image* elf_mini_debug_info_open(const elf_image* image);

#endif
