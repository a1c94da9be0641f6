#include "dumper/elf/elf_symbols.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_string.h"
#include "dumper/elf/elf_symbol_index.h"

namespace {

enum name_result { NAME_COPIED, NAME_SKIP_SYMBOL, NAME_SKIP_TABLE };

// The name of a matching symbol, newly allocated. A name that cannot be
// read passes the match on to the next symbol; no memory for the copy
// passes it on to the next table.
name_result copy_name(const mem_reader* reader, const elf_symbol_table* t, uint32_t st_name,
                      char** copy) {
  uint64_t name_at = static_cast<uint64_t>(t->strings_offset) + st_name;
  if (name_at >= t->strings_end) return NAME_SKIP_SYMBOL;
  uint32_t at32 = static_cast<uint32_t>(name_at);
  char buf[512];
  if (elf_read_string(reader, at32, buf, sizeof(buf), t->strings_end - at32) != 0) {
    return NAME_SKIP_SYMBOL;
  }
  *copy = strdup(buf);
  return *copy != nullptr ? NAME_COPIED : NAME_SKIP_TABLE;
}

// The symbols of one table in table order, each read on its own; 0 with
// the match, or ZV_ERR_NOT_FOUND to go on with the next table.
int find_in_table_linear(const mem_reader* reader, const elf_symbol_table* t, uint32_t rel_pc,
                         char** name, uint32_t* offset) {
  for (uint64_t at = t->symbols_offset; at < t->symbols_end; at += t->entry_size) {
    Elf32_Sym sym;
    if (mem_reader_read(reader, static_cast<uint32_t>(at), &sym, sizeof(sym)) != sizeof(sym)) {
      break;  // the rest of this table is unreadable
    }
    if (sym.st_shndx == SHN_UNDEF || ELF32_ST_TYPE(sym.st_info) != STT_FUNC) continue;
    // Written so that a range running past 2^32 still covers its end.
    if (rel_pc < sym.st_value || rel_pc - sym.st_value >= sym.st_size) continue;
    name_result r = copy_name(reader, t, sym.st_name, name);
    if (r == NAME_SKIP_SYMBOL) continue;
    if (r == NAME_SKIP_TABLE) break;
    *offset = rel_pc - sym.st_value;
    return 0;
  }
  return ZV_ERR_NOT_FOUND;
}

// The same answer from the table's index: the covering symbols come out
// in table order, so the first whose name reads is the scan's match.
int find_in_table_indexed(const mem_reader* reader, const elf_symbol_table* t, uint32_t rel_pc,
                          char** name, uint32_t* offset) {
  uint32_t min_order = 0;
  while (const elf_symbol_span* s = elf_symbol_index_find(t->index, rel_pc, min_order)) {
    name_result r = copy_name(reader, t, s->name, name);
    if (r == NAME_SKIP_TABLE) break;
    if (r == NAME_COPIED) {
      *offset = rel_pc - s->value;
      return 0;
    }
    min_order = s->order + 1;
  }
  return ZV_ERR_NOT_FOUND;
}

}  // namespace

bool elf_symbol_table_extent(uint32_t offset, uint32_t size, uint32_t entry_size, uint32_t* end) {
  *end = offset;
  if (entry_size < sizeof(Elf32_Sym)) return false;
  uint64_t room = size;
  if (room > 0x100000000ull - offset) room = 0x100000000ull - offset;
  uint64_t last = offset + room / entry_size * entry_size;
  // An end of exactly 2^32 loses the last entry: ends are 32-bit.
  if (last > 0xFFFFFFFFull) last -= entry_size;
  *end = static_cast<uint32_t>(last);
  return true;
}

int elf_image_find_function(const elf_image* image, uint32_t rel_pc, char** name, uint32_t* offset) {
  *name = nullptr;
  *offset = 0;
  for (elf_symbol_table* t = image->symbol_tables.first; t != nullptr; t = t->next) {
    // Overlapping entries (a zero step would never leave the first
    // symbol); tables opened here never have them.
    if (t->entry_size < sizeof(Elf32_Sym)) continue;
    // A table asked once is only scanned: building the index reads all of
    // it, and a miss (a stack word pointing at data) reads all of it too.
    // The second lookup builds the index, once; without memory for it the
    // table stays scanned.
    if (t->lookups < 2 && ++t->lookups == 2) elf_symbol_index_build(image->reader, t, &t->index);
    int rc = t->index != nullptr ? find_in_table_indexed(image->reader, t, rel_pc, name, offset)
                                 : find_in_table_linear(image->reader, t, rel_pc, name, offset);
    if (rc == 0) return 0;
  }
  return ZV_ERR_NOT_FOUND;
}

int elf_image_find_function_linear(const elf_image* image, uint32_t rel_pc, char** name,
                                   uint32_t* offset) {
  *name = nullptr;
  *offset = 0;
  for (const elf_symbol_table* t = image->symbol_tables.first; t != nullptr; t = t->next) {
    if (t->entry_size < sizeof(Elf32_Sym)) continue;
    if (find_in_table_linear(image->reader, t, rel_pc, name, offset) == 0) return 0;
  }
  return ZV_ERR_NOT_FOUND;
}

int elf_image_find_symbol_value(const elf_image* image, const char* name, uint32_t* value) {
  *value = 0;
  char buf[512];
  for (const elf_symbol_table* t = image->symbol_tables.first; t != nullptr; t = t->next) {
    if (t->entry_size < sizeof(Elf32_Sym)) continue;
    for (uint64_t at = t->symbols_offset; at < t->symbols_end; at += t->entry_size) {
      Elf32_Sym sym;
      if (mem_reader_read(image->reader, static_cast<uint32_t>(at), &sym, sizeof(sym)) !=
          sizeof(sym)) {
        break;  // the rest of this table is unreadable
      }
      if (sym.st_shndx == SHN_UNDEF) continue;
      uint64_t name_at = static_cast<uint64_t>(t->strings_offset) + sym.st_name;
      if (name_at >= t->strings_end) continue;
      uint32_t at32 = static_cast<uint32_t>(name_at);
      if (elf_read_string(image->reader, at32, buf, sizeof(buf), t->strings_end - at32) != 0) {
        continue;
      }
      if (strcmp(buf, name) == 0) {
        *value = sym.st_value;
        return 0;
      }
    }
  }
  return ZV_ERR_NOT_FOUND;
}
