// One little-endian ELF image of the build's class and machines
// (elf_class.h) read through a mem_reader: a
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
#include "dumper/memory/target_address.h"

struct cfi_index;
struct elf_symbol_index;

// A SHT_SYMTAB or SHT_DYNSYM section whose linked section is a string table.
struct elf_symbol_table {
  target_addr symbols_offset;
  target_addr symbols_end;
  target_addr entry_size;  // sh_entsize: the step between symbols
  target_addr strings_offset;
  target_addr strings_end;
  // The sorted index of the table's function symbols, built on the second
  // lookup (lookups counts to 2); null before, or when that found no memory.
  elf_symbol_index* index;
  int32_t lookups;
  elf_symbol_table* next;
  elf_symbol_table** prev_link;
};

// A SHT_STRTAB section; the soname lookup finds DT_STRTAB's by its address.
struct elf_string_table {
  target_addr address;  // sh_addr
  target_addr offset;   // sh_offset
  elf_string_table* next;
  elf_string_table** prev_link;
};

struct elf_image {
  mem_reader* reader;   // not owned
  const char* soname;   // cache of elf_image_soname; null until asked
  target_addr load_bias;  // p_vaddr - p_offset of the first executable PT_LOAD, if positive
  tailq_head<elf_symbol_table> symbol_tables;  // in section order
  tailq_head<elf_string_table> string_tables;  // in section order
  target_addr build_id_offset, build_id_size;  // ".note.gnu.build-id"
  target_addr eh_frame_offset, eh_frame_size, eh_frame_bias;
  // From PT_GNU_EH_FRAME, else from a ".eh_frame_hdr" section.
  target_addr eh_frame_hdr_offset, eh_frame_hdr_size, eh_frame_hdr_bias;
  cfi_index* eh_frame_cfi;     // the search table if usable, else .eh_frame; or null
  target_addr debug_frame_offset, debug_frame_size;
  cfi_index* debug_frame_cfi;  // .debug_frame, or null
  target_addr gnu_debugdata_offset, gnu_debugdata_size;
  target_addr dynamic_offset, dynamic_size;  // PT_DYNAMIC p_offset, p_memsz
};

// Opens the image at reader offset 0. Returns 0 with *out set (and
// *out_load_bias, when out_load_bias is given and the bias is positive);
// ZV_ERR_NOT_ELF for a short read of the ELF header or a program header;
// ZV_ERR_BAD_DATA when it is not a little-endian executable or shared
// object of ELF version 1 of the build's class and machines (i386 in the
// i386 build; x86_64 or aarch64 in the 64-bit builds); ZV_ERR_NO_MEMORY. Damaged section headers
// never fail the open: they cost the symbol and string tables, while the
// call-frame data found so far stays.
int elf_image_open(mem_reader* reader, elf_image** out, target_addr* out_load_bias);

// Frees the image, its lists, its call-frame indexes and its soname; not the
// reader. The dumper keeps its images to the end; this is for owners that
// give an image up (a mini debug info that failed), and for tests.
void elf_image_release(elf_image* image);

// True when reader offset 0 holds "\x7f" "ELF" and offset 4 holds the
// build's class (ELFCLASS32 in the i386 build, ELFCLASS64 in the 64-bit
// builds); false on a failed read.
bool elf_has_class_header(const mem_reader* reader);
// The old name, for callers not yet moved to the class-neutral one.
inline bool elf_has_elf32_header(const mem_reader* reader) { return elf_has_class_header(reader); }

// The longest GNU build id shown: 512 bits, four times a SHA-1's.
#define ELF_BUILD_ID_MAX 64

// Copies the descriptor of the first note in .note.gnu.build-id to out and
// returns its length; 0 when the section is missing or shorter than a note
// header, the note cannot be read, or its descriptor is empty or longer
// than ELF_BUILD_ID_MAX.
uint32_t elf_image_build_id(const elf_image* image, uint8_t out[ELF_BUILD_ID_MAX]);

// e_shoff + e_shnum * e_shentsize from the ELF header: the length the image
// needs when its section headers come last. 0 when the header cannot be
// read or e_shnum is 0; TARGET_ADDR_MAX when the sum does not fit.
target_addr elf_image_extent(const mem_reader* reader);

#endif
