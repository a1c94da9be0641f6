// An ELF image read from where the loader put it, without its file: the
// section headers are not loaded, so what they would give comes from the
// program headers instead. The dynamic segment names the dynamic symbol
// table (DT_SYMTAB, DT_STRTAB, DT_STRSZ, its length from DT_HASH or
// DT_GNU_HASH) and the soname's string table; PT_NOTE holds the build id;
// PT_GNU_EH_FRAME the call-frame search table (elf_image_open takes that
// one already).
#ifndef ZV_DUMPER_ELF_ELF_LOADED_IMAGE_H
#define ZV_DUMPER_ELF_ELF_LOADED_IMAGE_H

#include <stdint.h>

#include "dumper/elf/elf_image.h"

// Dynamic symbols taken from a loaded image at most; a hash table that
// claims more is damaged (or not a hash table), and the table is cut there.
#define ELF_LOADED_MAX_SYMBOLS 0x100000u
// Dynamic entries read before the walk gives up looking for DT_NULL.
#define ELF_LOADED_MAX_DYNAMIC 4096u
// PT_LOAD and PT_NOTE headers kept each; more are ignored.
#define ELF_LOADED_MAX_SEGMENTS 16u
// Bytes of PT_NOTE segments searched for the build id.
#define ELF_LOADED_MAX_NOTE_BYTES 0x10000u

// elf_image_open on `reader` (a loaded_image_reader, or any reader whose
// offsets are the image's file offsets), then, when the section headers
// gave no symbol table, the dynamic symbol table and its string table from
// the dynamic segment, and, when they gave no build id, the first GNU
// build-id note of the PT_NOTE segments. image_address is where the
// image's file offset 0 lies in the process; with the p_vaddr of the
// PT_LOAD that starts there it gives what the loader added to the image's
// addresses, because the C library's loader rewrites some dynamic entries
// in place (DT_SYMTAB, DT_STRTAB, DT_HASH, DT_GNU_HASH become absolute
// addresses) while others leave them as they are; either is accepted.
// Same codes as elf_image_open; what cannot be read from the dynamic
// segment or the notes only leaves the image without it.
int elf_image_open_loaded(mem_reader* reader, target_addr image_address,
                          elf_image** out, target_addr* out_load_bias);

#endif
