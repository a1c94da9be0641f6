// One 32-bit little-endian i386 ELF image read through a mem_reader: a
// window of a library file, a range of the crashed process, or a decoded
// buffer. Opening walks the program and section headers once and records
// where the interesting tables lie; symbols, names and dynamic entries are
// read through the reader only when a question is asked. All offsets are
// reader offsets (from the image's first byte).
//
// Nothing here logs; the image and its lists live until the dumper exits.
#ifndef ZV_DUMPER_ELF_ELF_IMAGE_H
#define ZV_DUMPER_ELF_ELF_IMAGE_H

#include <stdint.h>

#include "common/tailq.h"
#include "dumper/memory/mem_reader.h"

struct cfi_index;
struct elf_symbol_index;

// A SHT_SYMTAB or SHT_DYNSYM section whose linked section is a string table.
struct elf_symbol_table {
  uint32_t symbols_offset;
  uint32_t symbols_end;
  uint32_t entry_size;  // sh_entsize: the step between symbols
  uint32_t strings_offset;
  uint32_t strings_end;
  // The sorted index of the table's function symbols, built on the second
  // lookup (lookups counts to 2); null before, or when that found no memory.
  elf_symbol_index* index;
  int32_t lookups;
  elf_symbol_table* next;
  elf_symbol_table** prev_link;
};

// A SHT_STRTAB section; the soname lookup finds DT_STRTAB's by its address.
struct elf_string_table {
  uint32_t address;  // sh_addr
  uint32_t offset;   // sh_offset
  elf_string_table* next;
  elf_string_table** prev_link;
};

struct elf_image {
  mem_reader* reader;   // not owned
  const char* soname;   // cache of elf_image_soname; null until asked
  uint32_t load_bias;   // p_vaddr - p_offset of the first executable PT_LOAD, if positive
  tailq_head<elf_symbol_table> symbol_tables;  // in section order
  tailq_head<elf_string_table> string_tables;  // in section order
  uint32_t build_id_offset, build_id_size;     // ".note.gnu.build-id"
  uint32_t eh_frame_offset, eh_frame_size, eh_frame_bias;
  // From PT_GNU_EH_FRAME, else from a ".eh_frame_hdr" section.
  uint32_t eh_frame_hdr_offset, eh_frame_hdr_size, eh_frame_hdr_bias;
  cfi_index* eh_frame_cfi;     // the search table if usable, else .eh_frame; or null
  uint32_t debug_frame_offset, debug_frame_size;
  cfi_index* debug_frame_cfi;  // .debug_frame, or null
  uint32_t gnu_debugdata_offset, gnu_debugdata_size;
  uint32_t dynamic_offset, dynamic_size;  // PT_DYNAMIC p_offset, p_memsz
};

// Opens the image at reader offset 0. Returns 0 with *out set (and
// *out_load_bias, when out_load_bias is given and the bias is positive);
// ZV_ERR_NOT_ELF for a short read of the ELF header or a program header;
// ZV_ERR_BAD_DATA when it is not a 32-bit little-endian i386 executable or
// shared object of ELF version 1; ZV_ERR_NO_MEMORY. Damaged section headers
// never fail the open: they cost the symbol and string tables, while the
// call-frame data found so far stays.
int elf_image_open(mem_reader* reader, elf_image** out, uint32_t* out_load_bias);

// Frees the image, its lists, its call-frame indexes and its soname; not the
// reader. The dumper keeps its images to the end; this is for owners that
// give an image up (a mini debug info that failed), and for tests.
void elf_image_release(elf_image* image);

// True when reader offset 0 holds "\x7f" "ELF" and offset 4 holds
// ELFCLASS32; false on a failed read.
bool elf_has_elf32_header(const mem_reader* reader);

// The longest GNU build id shown: 512 bits, four times a SHA-1's.
#define ELF_BUILD_ID_MAX 64

// Copies the descriptor of the first note in .note.gnu.build-id to out and
// returns its length; 0 when the section is missing or shorter than a note
// header, the note cannot be read, or its descriptor is empty or longer
// than ELF_BUILD_ID_MAX.
uint32_t elf_image_build_id(const elf_image* image, uint8_t out[ELF_BUILD_ID_MAX]);

// e_shoff + e_shnum * e_shentsize from the ELF header: the length the image
// needs when its section headers come last. 0 when the header cannot be
// read or e_shnum is 0; 0xFFFFFFFF when the sum does not fit.
uint32_t elf_image_extent(const mem_reader* reader);

#endif
