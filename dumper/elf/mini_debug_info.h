// Mini debug info: the XZ-compressed ELF image that a library may carry in
// its ".gnu_debugdata" section (a symbol table and call-frame data that the
// stripped library lacks). Decoded with liblzma into our own memory and
// opened as a second elf_image.
#ifndef ZV_DUMPER_ELF_MINI_DEBUG_INFO_H
#define ZV_DUMPER_ELF_MINI_DEBUG_INFO_H

#include <stdint.h>

struct elf_image;

// Largest decoded mini debug info accepted. An honest one holds a symbol
// table of the functions .dynsym lacks (and at most some call-frame data):
// the full .symtab and .strtab of the C library together are under 400 KB.
// Beyond this the stream is refused before more memory is spent on it.
#define MINI_DEBUG_INFO_DECODED_MAX (16u << 20)

// Largest .gnu_debugdata section read: XZ never makes data larger than it
// was, apart from a few bytes of headers.
#define MINI_DEBUG_INFO_COMPRESSED_MAX MINI_DEBUG_INFO_DECODED_MAX

// The decoder's own working memory (dictionary and state) is limited to
// this; it covers every xz preset (-9 needs 65 MiB).
#define MINI_DEBUG_INFO_DECODER_MEMORY_MAX (96ull << 20)

// Decodes one complete XZ stream (or several concatenated ones) of size
// bytes at data into a new malloc'd buffer of exactly the decoded length.
// The output buffer starts at 4 times size and doubles before every further
// pass; *passes (when not null) receives the number of passes made. Each
// block's integrity check is verified as the stream declares it; stream
// padding must be a multiple of 4 bytes.
// Returns 0 with *out / *out_size set (*out may be null when the stream
// decodes to nothing), ZV_ERR_NO_MEMORY, ZV_ERR_RANGE (the output would
// exceed MINI_DEBUG_INFO_DECODED_MAX), or ZV_ERR_BAD_DATA (corrupt or
// truncated data, a failed check, unsupported options, bad padding, a
// stream that needs more decoder memory than
// MINI_DEBUG_INFO_DECODER_MEMORY_MAX). Logs nothing.
int mini_debug_info_decode(const uint8_t* data, uint32_t size, uint8_t** out, uint32_t* out_size,
                           uint32_t* passes);

// Decodes image's .gnu_debugdata and opens the result as an elf_image (the
// new image owns its buffer reader); a section larger than
// MINI_DEBUG_INFO_COMPRESSED_MAX is not read. Null, silently,
// when the image has no such section; null with the warning "ELF: create GNU
// interface FAILED" when reading, decoding or opening the result fails. The
// callers (map_elf_function_name, the frame walker) call it at most once per
// mapping and remember the outcome.
elf_image* elf_mini_debug_info_open(const elf_image* image);

#endif
