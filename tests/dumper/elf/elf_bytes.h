// A small ELF32 writer for hand-made test images: sections with names,
// data and links, section headers after the data, program headers last
// (so their values may refer to section offsets).
#ifndef ZV_TESTS_ELF_ELF_BYTES_H
#define ZV_TESTS_ELF_ELF_BYTES_H

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dumper/memory/mem_reader.h"

// Collects sections and program headers, then lays them out as one little-endian i386 image when
// bytes() is called. section() hands out 1-based indices that serve as sh_link values and as
// arguments to offset_of() and addr_of(), whose results in turn go into phdr() or into the data of
// later sections. An offset depends only on the sections added earlier, so it stays valid while
// more are added. bytes() fills in a copy of the header, so it can be called repeatedly.
// elf_bytes_reader() wraps the result for the code under test, and put_bytes() helps build section
// data.
class elf_bytes {
 public:
  elf_bytes() {
    memset(&header_, 0, sizeof(header_));
    memcpy(header_.e_ident, ELFMAG, SELFMAG);
    header_.e_ident[EI_CLASS] = ELFCLASS32;
    header_.e_ident[EI_DATA] = ELFDATA2LSB;
    header_.e_ident[EI_VERSION] = EV_CURRENT;
    header_.e_type = ET_DYN;
    header_.e_machine = EM_386;
    header_.e_version = EV_CURRENT;
    header_.e_ehsize = sizeof(Elf32_Ehdr);
    header_.e_phentsize = sizeof(Elf32_Phdr);
    header_.e_shentsize = sizeof(Elf32_Shdr);
  }
  // Changes made here reach the image, except to e_shoff, e_phoff and e_phnum, which bytes()
  // overwrites.
  Elf32_Ehdr& header() { return header_; }

  // Adds a section; returns its index (1, 2, ...). Its address is its
  // offset plus addr_delta.
  int section(const std::string& name, uint32_t type, const std::vector<uint8_t>& data,
              uint32_t link = 0, uint32_t entsize = 0, uint32_t addr_delta = 0) {
    sections_.push_back({name, type, data, link, entsize, addr_delta});
    return static_cast<int>(sections_.size());
  }
  // Sums the aligned sizes of the sections before index. Sections of 5 and 8 bytes lie at 52, the
  // size of Elf32_Ehdr, and at align(52 + 5) = 60.
  uint32_t offset_of(int index) const {
    uint32_t at = sizeof(Elf32_Ehdr);
    for (int i = 1; i < index; ++i) at = align(at + size_of(i));
    return at;
  }
  uint32_t addr_of(int index) const { return offset_of(index) + sections_[index - 1].addr_delta; }
  // Nothing is checked against the image, so a test can describe a segment whose bytes the image
  // does not hold.
  void phdr(uint32_t type, uint32_t offset, uint32_t vaddr, uint32_t size, uint32_t flags) {
    Elf32_Phdr p;
    memset(&p, 0, sizeof(p));
    p.p_type = type;
    p.p_offset = offset;
    p.p_vaddr = vaddr;
    p.p_paddr = vaddr;
    p.p_filesz = size;
    p.p_memsz = size;
    p.p_flags = flags;
    p.p_align = 4;
    phdrs_.push_back(p);
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(sizeof(Elf32_Ehdr), 0);
    for (size_t i = 0; i < sections_.size(); ++i) {
      // Zero padding up to the aligned start keeps the real position equal to offset_of(), which
      // callers have already used in program headers and section data.
      out.resize(offset_of(static_cast<int>(i + 1)), 0);
      out.insert(out.end(), sections_[i].data.begin(), sections_[i].data.end());
    }
    // .shstrtab, then the section headers, then the program headers.
    std::vector<uint8_t> names(1, 0);
    // Byte 0 of the name table is the empty name that the zeroed null header refers to, so the
    // first section's name starts at 1.
    std::vector<uint32_t> name_at;
    for (const auto& s : sections_) {
      name_at.push_back(static_cast<uint32_t>(names.size()));
      names.insert(names.end(), s.name.begin(), s.name.end());
      names.push_back(0);
    }
    uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
    const char kShstrtab[] = ".shstrtab";
    // sizeof counts the terminating NUL, so no push_back(0) is needed here.
    names.insert(names.end(), kShstrtab, kShstrtab + sizeof(kShstrtab));
    out.resize(align(static_cast<uint32_t>(out.size())), 0);
    uint32_t names_offset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), names.begin(), names.end());
    out.resize(align(static_cast<uint32_t>(out.size())), 0);

    Elf32_Ehdr h = header_;
    h.e_shoff = static_cast<uint32_t>(out.size());
    // Two more than the sections: the null entry at index 0, which makes section() indices match
    // header indices, and .shstrtab at the end.
    std::vector<Elf32_Shdr> shdrs(sections_.size() + 2);
    memset(shdrs.data(), 0, shdrs.size() * sizeof(Elf32_Shdr));
    for (size_t i = 0; i < sections_.size(); ++i) {
      Elf32_Shdr& sh = shdrs[i + 1];
      sh.sh_name = name_at[i];
      sh.sh_type = sections_[i].type;
      sh.sh_offset = offset_of(static_cast<int>(i + 1));
      sh.sh_addr = sh.sh_offset + sections_[i].addr_delta;
      sh.sh_size = static_cast<uint32_t>(sections_[i].data.size());
      sh.sh_link = sections_[i].link;
      sh.sh_entsize = sections_[i].entsize;
    }
    Elf32_Shdr& str = shdrs.back();
    str.sh_name = shstrtab_name;
    str.sh_type = SHT_STRTAB;
    str.sh_offset = names_offset;
    str.sh_size = static_cast<uint32_t>(names.size());
    // A nonzero value set through header() wins; 0 means "fill in" unless the keep flag is set.
    if (h.e_shnum == 0 && !keep_shnum_) h.e_shnum = static_cast<uint16_t>(shdrs.size());
    if (h.e_shstrndx == 0 && !keep_shstrndx_) h.e_shstrndx = static_cast<uint16_t>(shdrs.size() - 1);
    append(out, shdrs.data(), shdrs.size() * sizeof(Elf32_Shdr));
    h.e_phoff = static_cast<uint32_t>(out.size());
    h.e_phnum = static_cast<uint16_t>(phdrs_.size());
    append(out, phdrs_.data(), phdrs_.size() * sizeof(Elf32_Phdr));
    // The header goes in last, over the zeros reserved at the start, because the table offsets are
    // known only now.
    memcpy(out.data(), &h, sizeof(h));
    return out;
  }
  // Keep e_shnum / e_shstrndx as set in header() even when 0.
  void keep_shnum() { keep_shnum_ = true; }
  void keep_shstrndx() { keep_shstrndx_ = true; }

 private:
  struct section_data {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
    uint32_t link, entsize, addr_delta;
  };
  static uint32_t align(uint32_t v) { return (v + 3) & ~3u; }
  uint32_t size_of(int index) const { return static_cast<uint32_t>(sections_[index - 1].data.size()); }
  static void append(std::vector<uint8_t>& out, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  Elf32_Ehdr header_;
  std::vector<section_data> sections_;
  std::vector<Elf32_Phdr> phdrs_;
  bool keep_shnum_ = false;
  bool keep_shstrndx_ = false;
};

// A buffer reader over a copy of the bytes; free with elf_bytes_free.
inline mem_reader* elf_bytes_reader(const std::vector<uint8_t>& bytes) {
  // The extra byte keeps the request above zero for an empty image.
  uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.size() + 1));
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  return buffer_reader_create(copy, static_cast<uint32_t>(bytes.size()));
}
inline void elf_bytes_free(mem_reader* reader) {
  mem_reader_release(reader);
}

template <typename T>
void put_bytes(std::vector<uint8_t>& out, const T& v) {
  // Copies the object as it lies in memory, so words come out in host order; that matches
  // ELFDATA2LSB on a little-endian host.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), b, b + sizeof(T));
}

#endif
