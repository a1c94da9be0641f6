#include "dumper/elf/elf_loaded_image.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"

namespace {

struct load_table {
  Elf32_Phdr loads[ELF_LOADED_MAX_SEGMENTS];
  uint32_t count;
};

bool read_u32(const mem_reader* reader, uint32_t offset, uint32_t* out) {
  return mem_reader_read(reader, offset, out, 4) == 4;
}

// The file offset of an image address, or false when no segment holds it
// in its file part. `value` is taken as the image's own address first and
// then as one the loader has already moved by load_address; an image's
// addresses lie below its load address (which is at least as high as the
// image is long), so the two cannot be confused.
bool address_to_offset(const load_table& t, uint32_t value, uint32_t load_address,
                       uint32_t* offset) {
  const uint32_t candidates[2] = {value, value - load_address};
  for (uint32_t c = 0; c < (load_address != 0 ? 2u : 1u); c++) {
    uint32_t v = candidates[c];
    for (uint32_t i = 0; i < t.count; i++) {
      const Elf32_Phdr& ph = t.loads[i];
      if (v >= ph.p_vaddr && v - ph.p_vaddr < ph.p_filesz) {
        *offset = ph.p_offset + (v - ph.p_vaddr);
        return true;
      }
    }
  }
  return false;
}

// DT_HASH: the chain count is the symbol count.
bool symbols_from_hash(const mem_reader* reader, uint32_t hash, uint32_t* count) {
  uint32_t nchain;
  if (!read_u32(reader, hash + 4, &nchain)) return false;
  *count = nchain;
  return true;
}

// DT_GNU_HASH: the symbols below symoffset are not hashed; the highest
// bucket starts the last chain, whose end (low bit set) is the last symbol.
bool symbols_from_gnu_hash(const mem_reader* reader, uint32_t hash, uint32_t* count) {
  uint32_t head[4];  // nbuckets, symoffset, bloom words, bloom shift
  if (mem_reader_read(reader, hash, head, sizeof(head)) != sizeof(head)) return false;
  const uint32_t nbuckets = head[0], symoffset = head[1];
  if (nbuckets > ELF_LOADED_MAX_SYMBOLS || head[2] > ELF_LOADED_MAX_SYMBOLS) return false;
  const uint64_t buckets = static_cast<uint64_t>(hash) + 16 + static_cast<uint64_t>(head[2]) * 4;
  const uint64_t chains = buckets + static_cast<uint64_t>(nbuckets) * 4;
  if (chains > 0xFFFFFFFFull) return false;
  uint32_t last = 0;
  uint32_t chunk[64];
  for (uint32_t i = 0; i < nbuckets; i += 64) {
    uint32_t n = nbuckets - i < 64 ? nbuckets - i : 64;
    if (mem_reader_read(reader, static_cast<uint32_t>(buckets) + i * 4, chunk, n * 4) != n * 4) {
      return false;
    }
    for (uint32_t k = 0; k < n; k++) {
      if (chunk[k] > last) last = chunk[k];
    }
  }
  if (last < symoffset) {
    *count = symoffset;
    return true;
  }
  for (uint32_t index = last; index - symoffset < ELF_LOADED_MAX_SYMBOLS; index++) {
    uint64_t at = chains + static_cast<uint64_t>(index - symoffset) * 4;
    uint32_t word;
    if (at > 0xFFFFFFFFull || !read_u32(reader, static_cast<uint32_t>(at), &word)) return false;
    if (word & 1) {
      *count = index + 1;
      return true;
    }
  }
  *count = ELF_LOADED_MAX_SYMBOLS;
  return true;
}

struct dynamic_facts {
  uint32_t symtab, strtab, strsz, syment, hash, gnu_hash;
  bool has_symtab, has_strtab, has_hash, has_gnu_hash;
};

void read_dynamic(const elf_image* image, dynamic_facts* d) {
  memset(d, 0, sizeof(*d));
  d->syment = sizeof(Elf32_Sym);
  const uint64_t end = static_cast<uint64_t>(image->dynamic_offset) + image->dynamic_size;
  uint32_t entries = 0;
  for (uint64_t at = image->dynamic_offset; at + sizeof(Elf32_Dyn) <= end; at += sizeof(Elf32_Dyn)) {
    Elf32_Dyn dyn;
    if (at > 0xFFFFFFFFull || entries++ == ELF_LOADED_MAX_DYNAMIC ||
        mem_reader_read(image->reader, static_cast<uint32_t>(at), &dyn, sizeof(dyn)) !=
            sizeof(dyn)) {
      return;
    }
    switch (dyn.d_tag) {
      case DT_NULL: return;
      case DT_SYMTAB: d->symtab = dyn.d_un.d_ptr; d->has_symtab = true; break;
      case DT_STRTAB: d->strtab = dyn.d_un.d_ptr; d->has_strtab = true; break;
      case DT_STRSZ: d->strsz = dyn.d_un.d_val; break;
      case DT_SYMENT: d->syment = dyn.d_un.d_val; break;
      case DT_HASH: d->hash = dyn.d_un.d_ptr; d->has_hash = true; break;
      case DT_GNU_HASH: d->gnu_hash = dyn.d_un.d_ptr; d->has_gnu_hash = true; break;
      default: break;
    }
  }
}

void add_dynamic_tables(elf_image* image, const load_table& loads, uint32_t load_address) {
  if (image->dynamic_offset == 0 || image->dynamic_size == 0) return;
  dynamic_facts d;
  read_dynamic(image, &d);
  uint32_t strings = 0, symbols = 0;
  if (!d.has_strtab || !address_to_offset(loads, d.strtab, load_address, &strings)) return;
  // The soname's table, found by the address the dynamic segment gives
  // (moved or not, as elf_image_soname will read it there).
  elf_string_table* st = static_cast<elf_string_table*>(calloc(1, sizeof(*st)));
  if (st == nullptr) return;
  st->address = d.strtab;
  st->offset = strings;
  tailq_append(&image->string_tables, st);

  // Section headers that were readable in memory gave the symbols already.
  if (image->symbol_tables.first != nullptr) return;
  if (!d.has_symtab || d.syment < sizeof(Elf32_Sym) ||
      !address_to_offset(loads, d.symtab, load_address, &symbols)) {
    return;
  }
  uint32_t count = 0, hash = 0;
  bool counted = false;
  if (d.has_gnu_hash && address_to_offset(loads, d.gnu_hash, load_address, &hash)) {
    counted = symbols_from_gnu_hash(image->reader, hash, &count);
  }
  if (!counted && d.has_hash && address_to_offset(loads, d.hash, load_address, &hash)) {
    counted = symbols_from_hash(image->reader, hash, &count);
  }
  if (!counted && strings > symbols) {
    // No hash table: linkers put .dynstr right after .dynsym.
    count = (strings - symbols) / d.syment;
    counted = true;
  }
  if (!counted) return;
  if (count > ELF_LOADED_MAX_SYMBOLS) count = ELF_LOADED_MAX_SYMBOLS;
  uint64_t symbols_end = static_cast<uint64_t>(symbols) + static_cast<uint64_t>(count) * d.syment;
  uint64_t strings_end = static_cast<uint64_t>(strings) + d.strsz;
  if (symbols_end > 0xFFFFFFFFull || strings_end > 0xFFFFFFFFull) return;
  elf_symbol_table* t = static_cast<elf_symbol_table*>(calloc(1, sizeof(*t)));
  if (t == nullptr) return;
  t->symbols_offset = symbols;
  t->symbols_end = static_cast<uint32_t>(symbols_end);
  t->entry_size = d.syment;
  t->strings_offset = strings;
  t->strings_end = static_cast<uint32_t>(strings_end);
  tailq_append(&image->symbol_tables, t);
}

// The GNU build-id note (name "GNU", type NT_GNU_BUILD_ID) of one PT_NOTE
// segment; file_identity reads it from its header on.
bool find_build_id(elf_image* image, const Elf32_Phdr& note) {
  uint32_t size = note.p_filesz < ELF_LOADED_MAX_NOTE_BYTES ? note.p_filesz
                                                            : ELF_LOADED_MAX_NOTE_BYTES;
  uint64_t at = note.p_offset;
  const uint64_t end = static_cast<uint64_t>(note.p_offset) + size;
  while (at + 12 <= end && at <= 0xFFFFFFFFull) {
    uint32_t header[3];  // namesz, descsz, type
    if (mem_reader_read(image->reader, static_cast<uint32_t>(at), header, 12) != 12) return false;
    uint64_t length = 12 + ((static_cast<uint64_t>(header[0]) + 3) & ~3ull) +
                      ((static_cast<uint64_t>(header[1]) + 3) & ~3ull);
    if (at + length > end) return false;
    char name[4];
    if (header[0] == 4 && header[2] == NT_GNU_BUILD_ID &&
        mem_reader_read(image->reader, static_cast<uint32_t>(at + 12), name, 4) == 4 &&
        memcmp(name, "GNU", 4) == 0) {
      image->build_id_offset = static_cast<uint32_t>(at);
      image->build_id_size = static_cast<uint32_t>(length);
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace

int elf_image_open_loaded(mem_reader* reader, uint32_t image_address,
                          elf_image** out, uint32_t* out_load_bias) {
  int rc = elf_image_open(reader, out, out_load_bias);
  if (rc != 0) return rc;
  elf_image* image = *out;
  Elf32_Ehdr h;
  if (mem_reader_read(reader, 0, &h, sizeof(h)) != sizeof(h)) return 0;
  // elf_image_open read the same headers, so they read again.
  load_table loads;
  loads.count = 0;
  Elf32_Phdr notes[ELF_LOADED_MAX_SEGMENTS];
  uint32_t note_count = 0;
  for (uint32_t i = 0; i < h.e_phnum; i++) {
    uint64_t at = h.e_phoff + static_cast<uint64_t>(i) * h.e_phentsize;
    Elf32_Phdr ph;
    if (at > 0xFFFFFFFFull ||
        mem_reader_read(reader, static_cast<uint32_t>(at), &ph, sizeof(ph)) != sizeof(ph)) {
      return 0;
    }
    if (ph.p_type == PT_LOAD && loads.count < ELF_LOADED_MAX_SEGMENTS) {
      loads.loads[loads.count++] = ph;
    } else if (ph.p_type == PT_NOTE && note_count < ELF_LOADED_MAX_SEGMENTS) {
      notes[note_count++] = ph;
    }
  }
  uint32_t load_address = image_address;
  for (uint32_t i = 0; i < loads.count; i++) {
    if (loads.loads[i].p_offset == 0) {
      load_address = image_address - loads.loads[i].p_vaddr;
      break;
    }
  }
  // The string table always: the section headers' copy has the file's
  // address, which a rewritten DT_STRTAB no longer matches.
  add_dynamic_tables(image, loads, load_address);
  for (uint32_t i = 0; i < note_count && image->build_id_offset == 0; i++) {
    find_build_id(image, notes[i]);
  }
  return 0;
}
