#include "dumper/elf/elf_loaded_image.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/elf/elf_class.h"

namespace {

typedef elf_class::Phdr Phdr;
typedef elf_class::Dyn Dyn;

struct load_table {
  Phdr loads[ELF_LOADED_MAX_SEGMENTS];
  uint32_t count;
};

bool read_u32(const mem_reader* reader, target_addr offset, uint32_t* out) {
  return mem_reader_read(reader, offset, out, 4) == 4;
}

// The file offset of an image address, or false when no segment holds it
// in its file part. `value` is taken as the image's own address first and
// then as one the loader has already moved by load_address; an image's
// addresses lie below its load address (which is at least as high as the
// image is long), so the two cannot be confused.
bool address_to_offset(const load_table& t, target_addr value, target_addr load_address,
                       target_addr* offset) {
  const target_addr candidates[2] = {value, value - load_address};
  for (uint32_t c = 0; c < (load_address != 0 ? 2u : 1u); c++) {
    target_addr v = candidates[c];
    for (uint32_t i = 0; i < t.count; i++) {
      const Phdr& ph = t.loads[i];
      if (v >= ph.p_vaddr && v - ph.p_vaddr < ph.p_filesz) {
        *offset = ph.p_offset + (v - ph.p_vaddr);
        return true;
      }
    }
  }
  return false;
}

// DT_HASH: the chain count is the symbol count.
bool symbols_from_hash(const mem_reader* reader, target_addr hash, uint32_t* count) {
  uint32_t nchain;
  if (!read_u32(reader, hash + 4, &nchain)) return false;
  *count = nchain;
  return true;
}

// DT_GNU_HASH: the symbols below symoffset are not hashed; the highest
// bucket starts the last chain, whose end (low bit set) is the last symbol.
// Buckets and chains are 32-bit words; the bloom words before them are of
// the class's word size.
bool symbols_from_gnu_hash(const mem_reader* reader, target_addr hash, uint32_t* count) {
  uint32_t head[4];  // nbuckets, symoffset, bloom words, bloom shift
  if (mem_reader_read(reader, hash, head, sizeof(head)) != sizeof(head)) return false;
  const uint32_t nbuckets = head[0], symoffset = head[1];
  if (nbuckets > ELF_LOADED_MAX_SYMBOLS || head[2] > ELF_LOADED_MAX_SYMBOLS) return false;
  const uint64_t bloom_bytes = static_cast<uint64_t>(head[2]) * elf_class::kBloomWordSize;
  if (16 + bloom_bytes + static_cast<uint64_t>(nbuckets) * 4 > TARGET_ADDR_MAX - hash) return false;
  const target_addr buckets = hash + 16 + static_cast<target_addr>(bloom_bytes);
  const target_addr chains = buckets + static_cast<target_addr>(nbuckets) * 4;
  uint32_t last = 0;
  uint32_t chunk[64];
  for (uint32_t i = 0; i < nbuckets; i += 64) {
    uint32_t n = nbuckets - i < 64 ? nbuckets - i : 64;
    if (mem_reader_read(reader, buckets + i * 4, chunk, n * 4) != n * 4) {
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
    const uint64_t step = static_cast<uint64_t>(index - symoffset) * 4;
    uint32_t word;
    if (step > TARGET_ADDR_MAX - chains || !read_u32(reader, chains + static_cast<target_addr>(step), &word)) {
      return false;
    }
    if (word & 1) {
      *count = index + 1;
      return true;
    }
  }
  *count = ELF_LOADED_MAX_SYMBOLS;
  return true;
}

struct dynamic_facts {
  target_addr symtab, strtab, strsz, syment, hash, gnu_hash;
  bool has_symtab, has_strtab, has_hash, has_gnu_hash;
};

void read_dynamic(const elf_image* image, dynamic_facts* d) {
  memset(d, 0, sizeof(*d));
  d->syment = sizeof(elf_class::Sym);
  // Counted from the segment's start so that nothing wraps (used <= size).
  const target_addr dynamic = image->dynamic_offset, size = image->dynamic_size;
  uint32_t entries = 0;
  for (target_addr used = 0; size - used >= sizeof(Dyn); used += sizeof(Dyn)) {
    Dyn dyn;
    if (used > TARGET_ADDR_MAX - dynamic || entries++ == ELF_LOADED_MAX_DYNAMIC ||
        mem_reader_read(image->reader, dynamic + used, &dyn, sizeof(dyn)) != sizeof(dyn)) {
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

void add_dynamic_tables(elf_image* image, const load_table& loads, target_addr load_address) {
  if (image->dynamic_offset == 0 || image->dynamic_size == 0) return;
  dynamic_facts d;
  read_dynamic(image, &d);
  target_addr strings = 0, symbols = 0;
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
  if (!d.has_symtab || d.syment < sizeof(elf_class::Sym) ||
      !address_to_offset(loads, d.symtab, load_address, &symbols)) {
    return;
  }
  uint32_t count = 0;
  target_addr hash = 0;
  bool counted = false;
  if (d.has_gnu_hash && address_to_offset(loads, d.gnu_hash, load_address, &hash)) {
    counted = symbols_from_gnu_hash(image->reader, hash, &count);
  }
  if (!counted && d.has_hash && address_to_offset(loads, d.hash, load_address, &hash)) {
    counted = symbols_from_hash(image->reader, hash, &count);
  }
  if (!counted && strings > symbols) {
    // No hash table: linkers put .dynstr right after .dynsym.
    const target_addr between = (strings - symbols) / d.syment;
    count = between > ELF_LOADED_MAX_SYMBOLS ? ELF_LOADED_MAX_SYMBOLS : static_cast<uint32_t>(between);
    counted = true;
  }
  if (!counted) return;
  if (count > ELF_LOADED_MAX_SYMBOLS) count = ELF_LOADED_MAX_SYMBOLS;
  // Both tables end at or below the last offset of the space.
  if (count != 0 && d.syment > (TARGET_ADDR_MAX - symbols) / count) return;
  if (d.strsz > TARGET_ADDR_MAX - strings) return;
  elf_symbol_table* t = static_cast<elf_symbol_table*>(calloc(1, sizeof(*t)));
  if (t == nullptr) return;
  t->symbols_offset = symbols;
  t->symbols_end = symbols + count * d.syment;
  t->entry_size = d.syment;
  t->strings_offset = strings;
  t->strings_end = strings + d.strsz;
  tailq_append(&image->symbol_tables, t);
}

// The GNU build-id note (name "GNU", type NT_GNU_BUILD_ID) of one PT_NOTE
// segment; file_identity reads it from its header on.
// Note headers (Nhdr) are three 32-bit words in both classes.
bool find_build_id(elf_image* image, const Phdr& note) {
  static_assert(sizeof(elf_class::Nhdr) == 12, "a note header is three 32-bit words");
  uint32_t size = note.p_filesz < ELF_LOADED_MAX_NOTE_BYTES
                      ? static_cast<uint32_t>(note.p_filesz)
                      : ELF_LOADED_MAX_NOTE_BYTES;
  // Walked by the bytes used of the segment, so that no position wraps.
  uint64_t used = 0;
  while (used + 12 <= size && used <= TARGET_ADDR_MAX - note.p_offset) {
    const target_addr at = note.p_offset + static_cast<target_addr>(used);
    elf_class::Nhdr header;
    if (mem_reader_read(image->reader, at, &header, 12) != 12) return false;
    uint64_t length = 12 + ((static_cast<uint64_t>(header.n_namesz) + 3) & ~3ull) +
                      ((static_cast<uint64_t>(header.n_descsz) + 3) & ~3ull);
    if (used + length > size) return false;
    char name[4];
    if (header.n_namesz == 4 && header.n_type == NT_GNU_BUILD_ID &&
        mem_reader_read(image->reader, at + 12, name, 4) == 4 && memcmp(name, "GNU", 4) == 0) {
      image->build_id_offset = at;
      image->build_id_size = static_cast<target_addr>(length);
      return true;
    }
    used += length;
  }
  return false;
}

}  // namespace

int elf_image_open_loaded(mem_reader* reader, target_addr image_address,
                          elf_image** out, target_addr* out_load_bias) {
  int rc = elf_image_open(reader, out, out_load_bias);
  if (rc != 0) return rc;
  elf_image* image = *out;
  elf_class::Ehdr h;
  if (mem_reader_read(reader, 0, &h, sizeof(h)) != sizeof(h)) return 0;
  // elf_image_open read the same headers, so they read again.
  load_table loads;
  loads.count = 0;
  Phdr notes[ELF_LOADED_MAX_SEGMENTS];
  uint32_t note_count = 0;
  for (uint32_t i = 0; i < h.e_phnum; i++) {
    const uint64_t at = static_cast<uint64_t>(i) * h.e_phentsize;
    Phdr ph;
    if (at > TARGET_ADDR_MAX - h.e_phoff ||
        mem_reader_read(reader, h.e_phoff + static_cast<target_addr>(at), &ph, sizeof(ph)) !=
            sizeof(ph)) {
      return 0;
    }
    if (ph.p_type == PT_LOAD && loads.count < ELF_LOADED_MAX_SEGMENTS) {
      loads.loads[loads.count++] = ph;
    } else if (ph.p_type == PT_NOTE && note_count < ELF_LOADED_MAX_SEGMENTS) {
      notes[note_count++] = ph;
    }
  }
  target_addr load_address = image_address;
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
