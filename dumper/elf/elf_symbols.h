// The function symbol that covers an address of an ELF image, and the
// value of a symbol named by its name.
#ifndef ZV_DUMPER_ELF_ELF_SYMBOLS_H
#define ZV_DUMPER_ELF_ELF_SYMBOLS_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

struct elf_image;

// The end of the symbols a table section holds: only whole entries that
// lie inside the section and end at or below TARGET_ADDR_MAX (the last
// offset of the address space), so a section can never claim more symbols
// than its bytes hold. False for a table not to be used: an entry size
// below that of the class's Sym (entries would overlap, and a one-byte step
// over a large section would read and index a "symbol" at every byte).
// Entries past the end of the image are cut where the first read fails.
bool elf_symbol_table_extent(target_addr offset, target_addr size, target_addr entry_size,
                             target_addr* end);

// Looks through the symbol tables in section order for a defined STT_FUNC
// symbol with st_value <= rel_pc < st_value + st_size; within a table the
// first such symbol in table order whose name reads wins (a name that
// cannot be read passes on to the next symbol, no memory for its copy to
// the next table). Returns 0 with *name newly allocated (the caller frees
// it with free()) and *offset = rel_pc - st_value; or ZV_ERR_NOT_FOUND with
// *name null and *offset 0.
//
// The first lookup in a table scans it; the second builds the table's
// sorted index (elf_symbol_index.h), which that and every later lookup
// searches. A table whose index cannot be allocated is scanned each time. Either way the answer is the one of
// elf_image_find_function_linear.
int elf_image_find_function(const elf_image* image, target_addr rel_pc, char** name,
                            target_addr* offset);

// The same lookup as a plain scan that reads every symbol up to the match:
// no index is built or used. The reference the index is held to.
int elf_image_find_function_linear(const elf_image* image, target_addr rel_pc, char** name,
                                   target_addr* offset);

// st_value of the first defined symbol (of any type) called name, looking
// through the symbol tables in section order and each in table order; a
// symbol whose name cannot be read (or is 512 bytes or longer) is passed
// over. Returns 0 with *value set, or ZV_ERR_NOT_FOUND with *value 0.
int elf_image_find_symbol_value(const elf_image* image, const char* name, target_addr* value);

#endif
