// The function symbol that covers an address of an ELF image.
#ifndef ZV_DUMPER_ELF_ELF_SYMBOLS_H
#define ZV_DUMPER_ELF_ELF_SYMBOLS_H

#include <stdint.h>

struct elf_image;

// Scans the symbol tables in section order for a defined STT_FUNC symbol
// with st_value <= rel_pc < st_value + st_size; the first whose name reads
// wins. Returns 0 with *name newly allocated (the caller frees it with
// free()) and *offset = rel_pc - st_value; or ZV_ERR_NOT_FOUND with *name
// null and *offset 0.
int elf_image_find_function(const elf_image* image, uint32_t rel_pc, char** name, uint32_t* offset);

#endif
