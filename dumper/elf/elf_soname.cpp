#include "dumper/elf/elf_soname.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include "dumper/elf/elf_class.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_string.h"

namespace {

const char kNoSoname[] = "";

// The soname, or null for none; reads the dynamic section and the string
// table that DT_STRTAB names.
char* lookup_soname(const elf_image* image) {
  target_addr strtab = 0, strsz = 0, soname = 0;
  bool has_strtab = false, has_soname = false;
  // Entries counted from the segment's start, so that neither the end nor
  // the position can wrap; one that would start past the space's end is
  // unreadable.
  const target_addr dynamic = image->dynamic_offset;
  for (target_addr used = 0; used < image->dynamic_size; used += sizeof(elf_class::Dyn)) {
    elf_class::Dyn dyn;
    if (used > TARGET_ADDR_MAX - dynamic ||
        mem_reader_read(image->reader, dynamic + used, &dyn, sizeof(dyn)) != sizeof(dyn)) {
      return nullptr;
    }
    if (dyn.d_tag == DT_NULL) break;
    if (dyn.d_tag == DT_STRTAB) {
      strtab = dyn.d_un.d_ptr;
      has_strtab = true;
    } else if (dyn.d_tag == DT_STRSZ) {
      strsz = dyn.d_un.d_val;
    } else if (dyn.d_tag == DT_SONAME) {
      soname = dyn.d_un.d_val;
      has_soname = true;
    }
  }
  // Without both tags there is no soname; a missing DT_STRTAB must not be
  // taken as address 0, which a non-allocated string table also has.
  if (!has_strtab || !has_soname) return nullptr;
  // DT_STRTAB is an address; the section table says where that is in the image.
  const elf_string_table* table = image->string_tables.first;
  while (table != nullptr && table->address != strtab) table = table->next;
  if (table == nullptr) return nullptr;
  // The name lies inside the DT_STRSZ bytes, at an offset of the space.
  if (soname >= strsz || soname > TARGET_ADDR_MAX - table->offset) return nullptr;
  char buf[256];
  if (elf_read_string(image->reader, table->offset + soname, buf, sizeof(buf), strsz - soname) != 0) {
    return nullptr;
  }
  return buf[0] != '\0' ? strdup(buf) : nullptr;
}

}  // namespace

const char* elf_image_soname(elf_image* image) {
  if (image->dynamic_offset == 0 || image->dynamic_size == 0) return kNoSoname;
  if (image->soname == nullptr) {
    char* found = lookup_soname(image);
    image->soname = found != nullptr ? found : kNoSoname;
  }
  return image->soname;
}
