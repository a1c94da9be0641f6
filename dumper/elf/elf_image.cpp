/*
 * Opens an i386 ELF image through a mem_reader and notes where its tables lie, reading headers but
 * leaving table contents to later queries. Opening checks the ELF header, then walks the program
 * headers, then the section headers, and last builds the call-frame indexes. That order matters:
 * the section walk yields to an exception-frame header already found in a segment, and the index
 * step needs the biases and offsets from both walks. A failed program header read ends the open,
 * while section trouble only leaves the image with less in it. The extent, class and build-id
 * queries reuse the same reader without changing the image.
 */
#include "dumper/elf/elf_image.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/elf/elf_string.h"
#include "dumper/elf/elf_symbol_index.h"
#include "dumper/elf/elf_symbols.h"

namespace {

// Reads exactly sizeof(T) bytes at a 64-bit offset; offsets past 32 bits
// are beyond any reader.
template <typename T>
bool read_at(const mem_reader* reader, uint64_t offset, T* out) {
  // The reader takes 32-bit offsets, so without this test the cast below would turn 0x100000010
  // into 0x10 and read unrelated bytes as a header.
  if (offset > 0xFFFFFFFFull) return false;
  return mem_reader_read(reader, static_cast<uint32_t>(offset), out, sizeof(T)) == sizeof(T);
}

bool valid_header(const Elf32_Ehdr& h) {
  // The header was copied raw into the struct, so its multi-byte fields mean something only once
  // the identification bytes confirm 32-bit little-endian; the && chain tests those first.
  return memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == ELFCLASS32 &&
         h.e_ident[EI_DATA] == ELFDATA2LSB && h.e_ident[EI_VERSION] == EV_CURRENT &&
         (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == EM_386 &&
         h.e_version == EV_CURRENT;
}

void clear_lists(elf_image* image) {
  // Each node carries its own list links, so it is unlinked before it is freed. Both lists end up
  // empty, which lets elf_image_release call this again after a failed section walk.
  while (image->symbol_tables.first != nullptr) {
    elf_symbol_table* t = image->symbol_tables.first;
    tailq_remove(&image->symbol_tables, t);
    elf_symbol_index_release(t->index);
    free(t);
  }
  while (image->string_tables.first != nullptr) {
    elf_string_table* t = image->string_tables.first;
    tailq_remove(&image->string_tables, t);
    free(t);
  }
}

bool read_program_headers(elf_image* image, const Elf32_Ehdr& h, uint32_t* out_load_bias) {
  bool seen_exec_load = false;
  // The table's size is computed in 64 bits because 65535 * 65535 would overflow an int. An
  // e_phentsize of 0 makes the end 0 too, so the loop below does not run instead of never
  // advancing.
  const uint64_t end = static_cast<uint64_t>(h.e_phnum) * h.e_phentsize;
  for (uint64_t at = 0; at < end; at += h.e_phentsize) {
    Elf32_Phdr ph;
    if (!read_at(image->reader, h.e_phoff + at, &ph)) return false;
    switch (ph.p_type) {
      case PT_DYNAMIC:
        image->dynamic_offset = ph.p_offset;
        image->dynamic_size = ph.p_memsz;
        break;
      case PT_GNU_EH_FRAME:
        image->eh_frame_hdr_offset = ph.p_offset;
        image->eh_frame_hdr_size = ph.p_memsz;
        // Adding this to a reader offset gives the address the image was linked for. The
        // subtraction is modulo 2^32, so an address below its file offset still comes out right.
        image->eh_frame_hdr_bias = ph.p_vaddr - ph.p_offset;
        break;
      case PT_LOAD:
        // Only the first executable segment sets the bias, even when it
        // gives none.
        if ((ph.p_flags & PF_X) != 0 && !seen_exec_load) {
          seen_exec_load = true;
          // For example, p_vaddr 0x2000 with p_offset 0x1000 gives a bias of 0x1000. When the
          // address is not above the offset, load_bias keeps its initial 0 and the caller's
          // variable is not written.
          if (ph.p_vaddr > ph.p_offset) {
            image->load_bias = ph.p_vaddr - ph.p_offset;
            if (out_load_bias != nullptr) *out_load_bias = image->load_bias;
          }
        }
        break;
      default:
        break;
    }
  }
  return true;
}

enum walk_result { WALK_OK, WALK_FAILED };

// Place of the section name strings in the reader. A size of 0 means there are no names, since
// every sh_name is then out of range.
struct name_table {
  uint32_t offset;
  uint32_t size;
};

// 0 with the name; non-zero when sh_name lies outside the name table (the
// section is then ignored) or the read failed (*failed set).
bool section_name(const elf_image* image, const name_table& names, uint32_t sh_name, char* buf,
                  bool* failed) {
  *failed = false;
  if (sh_name >= names.size) return false;
  if (elf_read_string(image->reader, names.offset + sh_name, buf, 128, 128) != 0) {
    *failed = true;
    return false;
  }
  return true;
}

walk_result walk_sections(elf_image* image, const Elf32_Ehdr& h, const name_table& names) {
  const uint64_t end = static_cast<uint64_t>(h.e_shnum) * h.e_shentsize;
  char name[128];
  bool failed;
  // Starts at the second entry because section 0 is the reserved null section.
  for (uint64_t at = h.e_shentsize; at < end; at += h.e_shentsize) {
    Elf32_Shdr sh;
    if (!read_at(image->reader, h.e_shoff + at, &sh)) return WALK_FAILED;
    switch (sh.sh_type) {
      case SHT_PROGBITS:
        if (!section_name(image, names, sh.sh_name, name, &failed)) {
          // An unreadable name ends the whole walk, whereas a name outside the table only skips
          // this section. The SHT_NOTE case below is more lenient and goes on after both.
          if (failed) return WALK_FAILED;
          break;
        }
        if (strcmp(name, ".debug_frame") == 0) {
          image->debug_frame_offset = sh.sh_offset;
          image->debug_frame_size = sh.sh_size;
        } else if (strcmp(name, ".eh_frame") == 0) {
          image->eh_frame_offset = sh.sh_offset;
          image->eh_frame_size = sh.sh_size;
          image->eh_frame_bias = sh.sh_addr - sh.sh_offset;
        } else if (strcmp(name, ".eh_frame_hdr") == 0) {
          if (image->eh_frame_hdr_offset == 0) {  // PT_GNU_EH_FRAME wins
            image->eh_frame_hdr_offset = sh.sh_offset;
            image->eh_frame_hdr_size = sh.sh_size;
            image->eh_frame_hdr_bias = sh.sh_addr - sh.sh_offset;
          }
        } else if (strcmp(name, ".gnu_debugdata") == 0) {
          image->gnu_debugdata_offset = sh.sh_offset;
          image->gnu_debugdata_size = sh.sh_size;
        }
        break;
      case SHT_SYMTAB:
      case SHT_DYNSYM: {
        // This and the next two breaks leave the switch, not the loop: a symbol table with an
        // unusable link or extent is dropped and the walk continues.
        if (sh.sh_link >= h.e_shnum) break;
        Elf32_Shdr strings;
        if (!read_at(image->reader, h.e_shoff + static_cast<uint64_t>(sh.sh_link) * h.e_shentsize,
                     &strings)) {
          return WALK_FAILED;
        }
        if (strings.sh_type != SHT_STRTAB) break;
        uint32_t symbols_end;
        if (!elf_symbol_table_extent(sh.sh_offset, sh.sh_size, sh.sh_entsize, &symbols_end)) break;
        elf_symbol_table* t = static_cast<elf_symbol_table*>(calloc(1, sizeof(*t)));
        if (t == nullptr) return WALK_FAILED;
        t->symbols_offset = sh.sh_offset;
        t->symbols_end = symbols_end;
        t->entry_size = sh.sh_entsize;
        t->strings_offset = strings.sh_offset;
        t->strings_end = strings.sh_offset + strings.sh_size;
        tailq_append(&image->symbol_tables, t);
        break;
      }
      case SHT_STRTAB: {
        elf_string_table* t = static_cast<elf_string_table*>(calloc(1, sizeof(*t)));
        if (t == nullptr) return WALK_FAILED;
        t->address = sh.sh_addr;
        t->offset = sh.sh_offset;
        // Every string table is kept, whatever its name, because the one the dynamic section
        // refers to is identified later by address.
        tailq_append(&image->string_tables, t);
        break;
      }
      case SHT_NOTE:
        if (section_name(image, names, sh.sh_name, name, &failed) &&
            strcmp(name, ".note.gnu.build-id") == 0) {
          image->build_id_offset = sh.sh_offset;
          image->build_id_size = sh.sh_size;
        }
        break;
      default:
        break;
    }
  }
  return WALK_OK;
}

void read_sections(elf_image* image, const Elf32_Ehdr& h) {
  name_table names = {0, 0};
  // With an index out of range, names stays {0, 0}: sections recognised by name are then ignored,
  // but symbol and string tables are still collected by type.
  if (h.e_shstrndx < h.e_shnum) {
    Elf32_Shdr sh;
    if (!read_at(image->reader, h.e_shoff + static_cast<uint64_t>(h.e_shstrndx) * h.e_shentsize,
                 &sh)) {
      return;
    }
    names.offset = sh.sh_offset;
    names.size = sh.sh_size;
  }
  // A partial walk leaves no partial lists behind, but offsets already stored in the image remain
  // for build_cfi_indexes.
  if (walk_sections(image, h, names) == WALK_FAILED) clear_lists(image);
}

void build_cfi_indexes(elf_image* image) {
  if (image->eh_frame_hdr_offset != 0 && image->eh_frame_hdr_size != 0) {
    // Without an .eh_frame section header (none, or unreadable) the FDEs'
    // bias is unknown; they share the search table's segment, so take its.
    uint32_t bias = image->eh_frame_offset != 0 ? image->eh_frame_bias : image->eh_frame_hdr_bias;
    image->eh_frame_cfi =
        cfi_index_create(image->reader, bias, image->eh_frame_hdr_bias,
                         image->eh_frame_hdr_offset, image->eh_frame_hdr_size, CFI_KIND_EH_FRAME_HDR);
  }
  // Fallback for when there is no search table or no index could be made from it; a successful
  // index above keeps .eh_frame from being indexed a second time.
  if (image->eh_frame_cfi == nullptr && image->eh_frame_offset != 0 && image->eh_frame_size != 0) {
    image->eh_frame_cfi =
        cfi_index_create(image->reader, image->eh_frame_bias, 0,
                         image->eh_frame_offset, image->eh_frame_size, CFI_KIND_EH_FRAME);
  }
  // Independent of the two attempts above, so an image can hold both indexes. This section's own
  // address is not recorded, hence the bias of the executable segment.
  if (image->debug_frame_offset != 0 && image->debug_frame_size != 0) {
    image->debug_frame_cfi =
        cfi_index_create(image->reader, image->load_bias, 0,
                         image->debug_frame_offset, image->debug_frame_size, CFI_KIND_DEBUG_FRAME);
  }
}

}  // namespace

int elf_image_open(mem_reader* reader, elf_image** out, uint32_t* out_load_bias) {
  Elf32_Ehdr h;
  if (!read_at(reader, 0, &h)) return ZV_ERR_NOT_ELF;
  if (!valid_header(h)) return ZV_ERR_BAD_DATA;

  // Zeroed memory matters here: an offset of 0 stands for a table not found, and null for an index
  // or soname not yet made.
  elf_image* image = static_cast<elf_image*>(calloc(1, sizeof(elf_image)));
  if (image == nullptr) return ZV_ERR_NO_MEMORY;
  image->reader = reader;
  tailq_init(&image->symbol_tables);
  tailq_init(&image->string_tables);

  if (!read_program_headers(image, h, out_load_bias)) {
    // A plain free is enough, since the lists are filled and the indexes created only in the later
    // steps.
    free(image);
    return ZV_ERR_NOT_ELF;
  }
  read_sections(image, h);
  build_cfi_indexes(image);
  *out = image;
  return 0;
}

void elf_image_release(elf_image* image) {
  if (image == nullptr) return;
  clear_lists(image);
  cfi_index_release(image->eh_frame_cfi);
  cfi_index_release(image->debug_frame_cfi);
  // The empty answer is a shared constant; a found soname was allocated.
  if (image->soname != nullptr && image->soname[0] != '\0') free(const_cast<char*>(image->soname));
  free(image);
}

// Reads just the first five bytes, so it says nothing about machine, type or version;
// elf_image_open can still refuse an image that passes here.
bool elf_has_elf32_header(const mem_reader* reader) {
  uint8_t magic[SELFMAG];
  uint8_t elf_class;
  return mem_reader_read(reader, 0, magic, SELFMAG) == SELFMAG &&
         memcmp(magic, ELFMAG, SELFMAG) == 0 &&
         mem_reader_read(reader, EI_CLASS, &elf_class, 1) == 1 && elf_class == ELFCLASS32;
}

uint32_t elf_image_extent(const mem_reader* reader) {
  Elf32_Ehdr h;
  if (!read_at(reader, 0, &h) || h.e_shnum == 0) return 0;
  // The sum is formed in 64 bits so that it can be capped rather than wrap. With e_shoff 0x1000
  // and 25 headers of 40 bytes the result is 4096 + 1000 = 5096.
  uint64_t extent = h.e_shoff + static_cast<uint64_t>(h.e_shnum) * h.e_shentsize;
  return extent > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(extent);
}

uint32_t elf_image_build_id(const elf_image* image, uint8_t out[ELF_BUILD_ID_MAX]) {
  // 12 is the size of the note header, three 32-bit words, read in one go below.
  if (image->build_id_offset == 0 || image->build_id_size < 12) return 0;
  uint32_t header[3];  // n_namesz, n_descsz, n_type
  if (mem_reader_read(image->reader, image->build_id_offset, header, sizeof(header)) !=
      sizeof(header)) {
    return 0;
  }
  uint32_t desc_size = header[1];
  // The upper bound keeps the copy inside the caller's array of ELF_BUILD_ID_MAX bytes.
  if (desc_size < 1 || desc_size > ELF_BUILD_ID_MAX) return 0;
  // The name is padded to 4 bytes; a huge n_namesz simply wraps to an
  // offset that does not read.
  uint32_t desc_offset = image->build_id_offset + 12 + ((header[0] + 3) & ~3u);
  // With the usual name "GNU" and its terminator, n_namesz is 4 and the descriptor starts 16 bytes
  // into the section; an n_namesz of 5 would round up to 8 and move it to 20.
  if (mem_reader_read(image->reader, desc_offset, out, desc_size) != desc_size) return 0;
  return desc_size;
}
