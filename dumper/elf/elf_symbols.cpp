#include "dumper/elf/elf_symbols.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/elf/elf_image.h"

int elf_image_find_function(const elf_image* image, uint32_t rel_pc, char** name, uint32_t* offset) {
  *name = nullptr;
  *offset = 0;
  char buf[512];
  for (const elf_symbol_table* t = image->symbol_tables.first; t != nullptr; t = t->next) {
    // A zero step would never leave the first symbol.
    if (t->entry_size == 0) continue;
    for (uint64_t at = t->symbols_offset; at < t->symbols_end; at += t->entry_size) {
      Elf32_Sym sym;
      if (mem_reader_read(image->reader, static_cast<uint32_t>(at), &sym, sizeof(sym)) != sizeof(sym)) {
        break;  // the rest of this table is unreadable
      }
      if (sym.st_shndx == SHN_UNDEF || ELF32_ST_TYPE(sym.st_info) != STT_FUNC) continue;
      // Written so that a range running past 2^32 still covers its end.
      if (rel_pc < sym.st_value || rel_pc - sym.st_value >= sym.st_size) continue;
      uint64_t name_at = static_cast<uint64_t>(t->strings_offset) + sym.st_name;
      if (name_at >= t->strings_end) continue;
      uint32_t at32 = static_cast<uint32_t>(name_at);
      if (elf_read_string(image->reader, at32, buf, sizeof(buf), t->strings_end - at32) != 0) continue;
      char* copy = strdup(buf);
      if (copy == nullptr) break;
      *name = copy;
      *offset = rel_pc - sym.st_value;
      return 0;
    }
  }
  return ZV_ERR_NOT_FOUND;
}
