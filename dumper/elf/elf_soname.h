// The DT_SONAME of an ELF image.
#ifndef ZV_DUMPER_ELF_ELF_SONAME_H
#define ZV_DUMPER_ELF_ELF_SONAME_H

struct elf_image;

// The soname, never null: "" when the image has no dynamic section, no
// DT_SONAME, no section for DT_STRTAB, or a name that cannot be read within
// 255 bytes and the table's end. Looked up once; the answer, found or not,
// is kept in the image and belongs to it.
const char* elf_image_soname(elf_image* image);

#endif
