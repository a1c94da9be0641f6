#include "dumper/elf/elf_symbols.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/elf/elf_class.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_string.h"
#include "dumper/elf/elf_symbol_index.h"

namespace {

typedef elf_class::Sym Sym;

enum name_result { NAME_COPIED, NAME_SKIP_SYMBOL, NAME_SKIP_TABLE };

// The name of a matching symbol, newly allocated. A name that cannot be
// read passes the match on to the next symbol; no memory for the copy
// passes it on to the next table.
name_result copy_name(const mem_reader* reader, const elf_symbol_table* t, uint32_t st_name,
                      char** copy) {
  // The name lies inside the string table; the test cannot wrap.
  if (t->strings_offset >= t->strings_end || st_name >= t->strings_end - t->strings_offset) {
    return NAME_SKIP_SYMBOL;
  }
  const target_addr name_at = t->strings_offset + st_name;
  char buf[512];
  if (elf_read_string(reader, name_at, buf, sizeof(buf), t->strings_end - name_at) != 0) {
    return NAME_SKIP_SYMBOL;
  }
  *copy = strdup(buf);
  return *copy != nullptr ? NAME_COPIED : NAME_SKIP_TABLE;
}

// The symbols of one table in table order, each read on its own; 0 with
// the match, or ZV_ERR_NOT_FOUND to go on with the next table.
int find_in_table_linear(const mem_reader* reader, const elf_symbol_table* t, target_addr rel_pc,
                         char** name, target_addr* offset) {
  // The extent keeps every entry's start at or below TARGET_ADDR_MAX, and
  // the step never carries `at` past symbols_end by more than one entry,
  // which in a 64-bit build could wrap: stop before that step instead.
  for (target_addr at = t->symbols_offset; at < t->symbols_end;
       at = t->symbols_end - at > t->entry_size ? at + t->entry_size : t->symbols_end) {
    Sym sym;
    if (mem_reader_read(reader, at, &sym, sizeof(sym)) != sizeof(sym)) {
      break;  // the rest of this table is unreadable
    }
    if (sym.st_shndx == SHN_UNDEF || elf_symbol_type(sym.st_info) != STT_FUNC) continue;
    // Written so that a range running past the end of the space still
    // covers its end.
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
int find_in_table_indexed(const mem_reader* reader, const elf_symbol_table* t, target_addr rel_pc,
                          char** name, target_addr* offset) {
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

bool elf_symbol_table_extent(target_addr offset, target_addr size, target_addr entry_size,
                             target_addr* end) {
  *end = offset;
  if (entry_size < sizeof(Sym)) return false;
  // Ends are target addresses: a table that reaches the very end of the
  // space loses its last entry, whose end would be TARGET_ADDR_MAX + 1.
  target_addr room = size;
  if (room > TARGET_ADDR_MAX - offset) room = TARGET_ADDR_MAX - offset;
  *end = offset + room / entry_size * entry_size;
  return true;
}

int elf_image_find_function(const elf_image* image, target_addr rel_pc, char** name,
                            target_addr* offset) {
  *name = nullptr;
  *offset = 0;
  for (elf_symbol_table* t = image->symbol_tables.first; t != nullptr; t = t->next) {
    // Overlapping entries (a zero step would never leave the first
    // symbol); tables opened here never have them.
    if (t->entry_size < sizeof(Sym)) continue;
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

int elf_image_find_function_linear(const elf_image* image, target_addr rel_pc, char** name,
                                   target_addr* offset) {
  *name = nullptr;
  *offset = 0;
  for (const elf_symbol_table* t = image->symbol_tables.first; t != nullptr; t = t->next) {
    if (t->entry_size < sizeof(Sym)) continue;
    if (find_in_table_linear(image->reader, t, rel_pc, name, offset) == 0) return 0;
  }
  return ZV_ERR_NOT_FOUND;
}

int elf_image_find_symbol_value(const elf_image* image, const char* name, target_addr* value) {
  *value = 0;
  char buf[512];
  for (const elf_symbol_table* t = image->symbol_tables.first; t != nullptr; t = t->next) {
    if (t->entry_size < sizeof(Sym)) continue;
    for (target_addr at = t->symbols_offset; at < t->symbols_end;
         at = t->symbols_end - at > t->entry_size ? at + t->entry_size : t->symbols_end) {
      Sym sym;
      if (mem_reader_read(image->reader, at, &sym, sizeof(sym)) != sizeof(sym)) {
        break;  // the rest of this table is unreadable
      }
      if (sym.st_shndx == SHN_UNDEF) continue;
      if (t->strings_offset >= t->strings_end ||
          sym.st_name >= t->strings_end - t->strings_offset) {
        continue;
      }
      const target_addr name_at = t->strings_offset + sym.st_name;
      if (elf_read_string(image->reader, name_at, buf, sizeof(buf), t->strings_end - name_at) != 0) {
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
