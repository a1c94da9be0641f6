// A sorted index over the function symbols of one symbol table, so that a
// lookup costs a binary search instead of a read of every symbol. It is
// built on a table's second lookup (elf_image_find_function) and kept with
// the table; it holds no names, which are still read from the image when a
// symbol is chosen.
//
// The index answers exactly as the linear scan of the table does: it keeps
// the symbols the scan could match (defined STT_FUNC, size above 0, name
// offset inside the string table) from the table start up to the first
// entry that cannot be read whole, and hands them out in table order.
#ifndef ZV_DUMPER_ELF_ELF_SYMBOL_INDEX_H
#define ZV_DUMPER_ELF_ELF_SYMBOL_INDEX_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

struct mem_reader;
struct elf_symbol_table;

// One function symbol that may match.
struct elf_symbol_span {
  target_addr value;  // st_value: first address covered
  target_addr last;   // last address covered; TARGET_ADDR_MAX when the range runs past it
  target_addr reach;  // the largest `last` of this span and every span sorted before it
  uint32_t name;      // st_name
  uint32_t order;     // position of the symbol in its table
};

struct elf_symbol_index {
  uint32_t count;
  elf_symbol_span* spans;  // by value, then order
};

// Reads table's symbols through reader (in blocks, stopping where the
// linear scan's reads of one symbol would stop) and builds the index. Returns 0
// with *out set (possibly an index of no spans), or ZV_ERR_NO_MEMORY with
// *out null; a table whose entry size is 0 gives an empty index.
int elf_symbol_index_build(const mem_reader* reader, const elf_symbol_table* table,
                           elf_symbol_index** out);

// The span that covers pc (value <= pc <= last) with the smallest order at
// or above min_order; null when there is none. Calling it again with the
// found order + 1 walks the covering symbols in table order.
const elf_symbol_span* elf_symbol_index_find(const elf_symbol_index* index, target_addr pc,
                                             uint32_t min_order);

// Frees the index (null is fine).
void elf_symbol_index_release(elf_symbol_index* index);

#endif
