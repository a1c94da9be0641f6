// The ELF reader over hand-made images: header checks, load bias, where the
// call-frame tables come from, symbol matching rules, names and sonames at
// their limits, and damaged or truncated images.
#include "dumper/cfi/cfi_index.h"
#include "dumper/elf/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/elf/elf_string.h"
#include "dumper/elf/elf_symbols.h"
#include "elf_bytes.h"

namespace {

// Builds small images with elf_bytes, opens them and compares what the reader reports with values
// worked out by hand. Opened ties a reader and its image to one scope, and its find() turns a
// lookup into a single comparable string; sym(), strings(), cat() and search_table() make section
// contents. Where elf_bytes cannot express a damaged field, a test patches the finished bytes and
// opens those. The last tests skip the image and call the string reader and the header probes
// directly on a mem_reader.
struct Opened {
  explicit Opened(const std::vector<uint8_t>& bytes) {
    reader = elf_bytes_reader(bytes);
    rc = elf_image_open(reader, &image, &bias);
  }
  ~Opened() {
    elf_image_release(image);
    elf_bytes_free(reader);
  }
  // "name+offset", or the code.
  std::string find(uint32_t pc) {
    // Junk start values show that a failed lookup really resets both outputs, to null and 0.
    char* name = reinterpret_cast<char*>(1);
    uint32_t offset = 7;
    int code = elf_image_find_function(image, pc, &name, &offset);
    if (code != 0) {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(offset, 0u);
      return std::to_string(code);
    }
    std::string out = std::string(name) + "+" + std::to_string(offset);
    // A name that was found belongs to the caller, who frees it.
    free(name);
    return out;
  }
  mem_reader* reader;
  elf_image* image = nullptr;
  // A sentinel, so that a test can tell "bias not written" from "bias written as 0".
  uint32_t bias = 0xDEADu;
  int rc;
};

// Makes one 16-byte Elf32_Sym. The tests pass 9 as shndx for a defined symbol though their images
// have fewer sections: it merely has to differ from SHN_UNDEF.
std::vector<uint8_t> sym(uint32_t name, uint32_t value, uint32_t size, uint8_t type, uint16_t shndx) {
  Elf32_Sym s;
  memset(&s, 0, sizeof(s));
  s.st_name = name;
  s.st_value = value;
  s.st_size = size;
  s.st_info = ELF32_ST_INFO(STB_GLOBAL, type);
  s.st_shndx = shndx;
  std::vector<uint8_t> out;
  put_bytes(out, s);
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The leading NUL makes offset 0 the empty name, so the first string starts at 1 and each next one
// at the previous start plus its length plus 1.
std::vector<uint8_t> strings(std::initializer_list<std::string> names) {
  std::vector<uint8_t> out(1, 0);
  for (const std::string& n : names) {
    out.insert(out.end(), n.begin(), n.end());
    out.push_back(0);
  }
  return out;
}

// A minimal usable search table: version 1, one row.
std::vector<uint8_t> search_table(uint8_t version = 1) {
  // Four bytes and four 32-bit words make 20 bytes, the 0x14 that the PT_GNU_EH_FRAME headers in
  // these tests give as size.
  std::vector<uint8_t> out = {version, 0x1B, 0x03, 0x3B};
  for (uint32_t w : {0u, 1u, 0u, 0u}) put_bytes(out, w);
  return out;
}

// Wrong header values give ZV_ERR_BAD_DATA, while an image too short for what its header needs
// gives ZV_ERR_NOT_ELF. With e_phnum = 1000 the program headers would take 32000 bytes, far more
// than the image has.
TEST(ElfImage, HeaderChecks) {
  struct Case {
    const char* what;
    std::function<void(Elf32_Ehdr&)> change;
    int rc;
  } cases[] = {
      {"shared object", [](Elf32_Ehdr&) {}, 0},
      {"executable", [](Elf32_Ehdr& h) { h.e_type = ET_EXEC; }, 0},
      {"64-bit", [](Elf32_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS64; }, ZV_ERR_BAD_DATA},
      {"big-endian", [](Elf32_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }, ZV_ERR_BAD_DATA},
      {"ARM", [](Elf32_Ehdr& h) { h.e_machine = EM_ARM; }, ZV_ERR_BAD_DATA},
      {"relocatable", [](Elf32_Ehdr& h) { h.e_type = ET_REL; }, ZV_ERR_BAD_DATA},
      {"bad magic", [](Elf32_Ehdr& h) { h.e_ident[2] = 'X'; }, ZV_ERR_BAD_DATA},
      {"ident version 0", [](Elf32_Ehdr& h) { h.e_ident[EI_VERSION] = 0; }, ZV_ERR_BAD_DATA},
      {"version 2", [](Elf32_Ehdr& h) { h.e_version = 2; }, ZV_ERR_BAD_DATA},
      {"program headers past the end", [](Elf32_Ehdr& h) { h.e_phnum = 1000; }, ZV_ERR_NOT_ELF},
  };
  for (const Case& c : cases) {
    elf_bytes e;
    e.phdr(PT_LOAD, 0, 0, 0x100, PF_R | PF_X);
    std::vector<uint8_t> bytes = e.bytes();
    Elf32_Ehdr h;
    memcpy(&h, bytes.data(), sizeof(h));
    c.change(h);
    // Program header counts are written by bytes(); apply the change after.
    memcpy(bytes.data(), &h, sizeof(h));
    Opened o(bytes);
    EXPECT_EQ(o.rc, c.rc) << c.what;
  }
  elf_bytes e;
  std::vector<uint8_t> bytes = e.bytes();
  // One byte less than the 52 of Elf32_Ehdr.
  bytes.resize(51);
  EXPECT_EQ(Opened(bytes).rc, ZV_ERR_NOT_ELF);
  EXPECT_EQ(Opened({}).rc, ZV_ERR_NOT_ELF);
}

// The bias is vaddr - offset of the first PT_LOAD with PF_X, or 0 when vaddr is not above offset.
// In "first exec wins" that is 0x4000 - 0x1000 = 0x3000; the second segment would have given
// 0x7000. The case also shows that PF_X without PF_R is enough.
TEST(ElfImage, LoadBiasComesFromTheFirstExecutableLoad) {
  struct Segment {
    uint32_t offset, vaddr, flags;
  };
  struct Case {
    const char* what;
    std::vector<Segment> loads;
    uint32_t bias;
  } cases[] = {
      {"equal", {{0x1000, 0x1000, PF_R | PF_X}}, 0},
      {"above", {{0x1000, 0x2000, PF_R | PF_X}}, 0x1000},
      {"below", {{0x2000, 0x1000, PF_R | PF_X}}, 0},
      {"data first", {{0, 0x5000, PF_R | PF_W}, {0x1000, 0x1000, PF_R | PF_X}}, 0},
      {"later exec ignored", {{0x1000, 0x1000, PF_R | PF_X}, {0x2000, 0x5000, PF_R | PF_X}}, 0},
      {"first exec wins", {{0x1000, 0x4000, PF_X}, {0x2000, 0x9000, PF_R | PF_X}}, 0x3000},
  };
  for (const Case& c : cases) {
    elf_bytes e;
    for (const Segment& s : c.loads) e.phdr(PT_LOAD, s.offset, s.vaddr, 0x100, s.flags);
    Opened o(e.bytes());
    ASSERT_EQ(o.rc, 0) << c.what;
    EXPECT_EQ(o.image->load_bias, c.bias) << c.what;
    // For a bias of 0 the output keeps the 0xDEAD that Opened put there, so a caller must
    // initialise its variable before the open.
    EXPECT_EQ(o.bias, c.bias != 0 ? c.bias : 0xDEADu) << c.what << ": written only when positive";
  }
  elf_bytes e;
  e.phdr(PT_LOAD, 0x1000, 0x2000, 0x100, PF_X);
  mem_reader* reader = elf_bytes_reader(e.bytes());
  elf_image* image = nullptr;
  ASSERT_EQ(elf_image_open(reader, &image, nullptr), 0);  // no bias output wanted
  EXPECT_EQ(image->load_bias, 0x1000u);
  elf_image_release(image);
  elf_bytes_free(reader);
}

TEST(ElfImage, SearchTableSourcesAndFallback) {
  // Program header and section both present: the program header's values stay.
  {
    elf_bytes e;
    int hdr = e.section(".eh_frame_hdr", SHT_PROGBITS, search_table(), 0, 0, 0x300);
    int eh = e.section(".eh_frame", SHT_PROGBITS, std::vector<uint8_t>(16, 0), 0, 0, 0x300);
    // A second table with its own address delta stands in for the one the program header names.
    // The sections lie at 52, 72 and 88, so the expected table offset is 88 with bias 0x100, not
    // 52 with 0x300.
    int other = e.section(".rodata", SHT_PROGBITS, search_table(), 0, 0, 0x100);
    e.phdr(PT_GNU_EH_FRAME, e.offset_of(other), e.addr_of(other), 0x14, PF_R);
    Opened o(e.bytes());
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.image->eh_frame_hdr_offset, e.offset_of(other));
    EXPECT_EQ(o.image->eh_frame_hdr_bias, 0x100u);
    // Guards the test itself: with equal offsets the check above could not tell the two sources
    // apart.
    EXPECT_NE(e.offset_of(hdr), e.offset_of(other));
    EXPECT_EQ(o.image->eh_frame_offset, e.offset_of(eh));
    EXPECT_EQ(o.image->eh_frame_bias, 0x300u);
    ASSERT_NE(o.image->eh_frame_cfi, nullptr);
    EXPECT_EQ(o.image->eh_frame_cfi->kind, uint32_t{CFI_KIND_EH_FRAME_HDR});
    // The index carries two biases: bias belongs to .eh_frame, table_bias to the search table.
    // They differ here because the two come from sources with different deltas.
    EXPECT_EQ(o.image->eh_frame_cfi->bias, 0x300u);
    EXPECT_EQ(o.image->eh_frame_cfi->table_bias, 0x100u);
  }
  // Only the section, and a table it cannot use: .eh_frame is indexed instead.
  for (uint8_t version : {1, 2}) {
    // Version 1 is used as the search table, version 2 is refused. The header's offset and bias
    // are recorded either way; kind and section_offset show which section the index was built on.
    elf_bytes e;
    int hdr = e.section(".eh_frame_hdr", SHT_PROGBITS, search_table(version), 0, 0, 0x40);
    int eh = e.section(".eh_frame", SHT_PROGBITS, std::vector<uint8_t>(16, 0), 0, 0, 0x40);
    Opened o(e.bytes());
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.image->eh_frame_hdr_offset, e.offset_of(hdr));
    EXPECT_EQ(o.image->eh_frame_hdr_bias, 0x40u);
    ASSERT_NE(o.image->eh_frame_cfi, nullptr);
    EXPECT_EQ(o.image->eh_frame_cfi->kind,
              version == 1 ? uint32_t{CFI_KIND_EH_FRAME_HDR} : uint32_t{CFI_KIND_EH_FRAME});
    EXPECT_EQ(o.image->eh_frame_cfi->section_offset, version == 1 ? e.offset_of(hdr) : e.offset_of(eh));
    EXPECT_EQ(o.image->debug_frame_cfi, nullptr);
  }
  // .debug_frame takes the load bias.
  {
    elf_bytes e;
    int df = e.section(".debug_frame", SHT_PROGBITS, std::vector<uint8_t>(16, 0));
    // The section itself has no address delta, so the expected 0x8000 can come only from this
    // segment, 0x8000 - 0.
    e.phdr(PT_LOAD, 0, 0x8000, 0x1000, PF_R | PF_X);
    Opened o(e.bytes());
    ASSERT_NE(o.image->debug_frame_cfi, nullptr);
    EXPECT_EQ(o.image->debug_frame_cfi->kind, uint32_t{CFI_KIND_DEBUG_FRAME});
    EXPECT_EQ(o.image->debug_frame_cfi->bias, 0x8000u);
    EXPECT_EQ(o.image->debug_frame_offset, e.offset_of(df));
    EXPECT_EQ(o.image->eh_frame_cfi, nullptr);
  }
}

TEST(ElfImage, WithoutSectionHeaders) {
  elf_bytes e;
  int hdr = e.section(".eh_frame_hdr", SHT_PROGBITS, search_table());
  int dynstr = e.section(".dynstr", SHT_STRTAB, strings({"libnone.so"}));
  std::vector<uint8_t> dyn;
  // Four tag and value pairs, 32 bytes as the PT_DYNAMIC header below says. DT_STRSZ is 12: the
  // leading NUL, the ten characters of "libnone.so" and its terminator.
  for (uint32_t w : {uint32_t{DT_STRTAB}, e.addr_of(dynstr), uint32_t{DT_STRSZ}, 12u,
                     uint32_t{DT_SONAME}, 1u, uint32_t{DT_NULL}, 0u}) {
    put_bytes(dyn, w);
  }
  int dynamic = e.section(".dynamic", SHT_DYNAMIC, dyn);
  e.phdr(PT_GNU_EH_FRAME, e.offset_of(hdr), e.addr_of(hdr), 0x14, PF_R);
  e.phdr(PT_DYNAMIC, e.offset_of(dynamic), e.addr_of(dynamic), 32, PF_R);
  e.header().e_shnum = 0;
  // Without this call bytes() would replace the 0 by the real count.
  e.keep_shnum();
  Opened o(e.bytes());
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.image->symbol_tables.first, nullptr);
  EXPECT_EQ(o.image->string_tables.first, nullptr);
  EXPECT_EQ(o.image->build_id_offset, 0u);
  // The dynamic section does name a soname, but with no section headers there is no string table
  // to match DT_STRTAB against, so the result is the empty string and not null.
  EXPECT_STREQ(elf_image_soname(o.image), "");
  ASSERT_NE(o.image->eh_frame_cfi, nullptr);
  EXPECT_EQ(o.image->eh_frame_cfi->kind, uint32_t{CFI_KIND_EH_FRAME_HDR});
  EXPECT_EQ(o.find(0), std::to_string(ZV_ERR_NOT_FOUND));
}

// Four symbols that must be passed over come before "target" at the same address: undefined, not a
// function, of size 0, and with a name offset beyond the string table. If one of them were
// accepted or ended the search, find(0x100) would not answer "target+0".
TEST(ElfImage, FunctionSymbolRules) {
  elf_bytes e;
  std::vector<uint8_t> str = strings({"undef", "object", "empty", "target", "dyn_first", "sym_second",
                                      "far_name", "wide"});
  // Offsets of the names above in `str`.
  const uint32_t undef = 1, object = 7, empty = 14, target = 20, dyn_first = 27, sym_second = 37,
                 far_name = 48, wide = 57;
  // Both string tables hold the same bytes, so one set of name offsets serves .dynsym and .symtab.
  int dynstr = e.section(".dynstr", SHT_STRTAB, str);
  int strtab = e.section(".strtab", SHT_STRTAB, str);
  e.section(".dynsym", SHT_DYNSYM,
            cat({sym(0, 0, 0, STT_NOTYPE, 0), sym(dyn_first, 0x200, 0x10, STT_FUNC, 9)}),
            static_cast<uint32_t>(dynstr), sizeof(Elf32_Sym));
  e.section(".symtab", SHT_SYMTAB,
            cat({sym(undef, 0x100, 0x20, STT_FUNC, SHN_UNDEF), sym(object, 0x100, 0x20, STT_OBJECT, 9),
                 sym(empty, 0x100, 0, STT_FUNC, 9), sym(0x10000, 0x100, 0x20, STT_FUNC, 9),
                 sym(target, 0x100, 0x20, STT_FUNC, 9), sym(sym_second, 0x200, 0x10, STT_FUNC, 9),
                 sym(far_name, 0x300, 0x10, STT_FUNC, 9), sym(wide, 0xFFFFFF00u, 0x200, STT_FUNC, 9)}),
            static_cast<uint32_t>(strtab), sizeof(Elf32_Sym));
  Opened o(e.bytes());
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.find(0x100), "target+0");
  // The range is half open: 0x100 + 0x20 = 0x120, so 0x11F is the last byte, at offset 31, and
  // 0x120 is outside.
  EXPECT_EQ(o.find(0x11F), "target+31");
  EXPECT_EQ(o.find(0x120), std::to_string(ZV_ERR_NOT_FOUND));
  // This address also tests "wide", whose 0xFFFFFF00 + 0x200 wraps to 0x100. A range test that
  // wrapped would claim 0xFF for it; the expected answer is that nothing covers it.
  EXPECT_EQ(o.find(0xFF), std::to_string(ZV_ERR_NOT_FOUND));
  EXPECT_EQ(o.find(0x205), "dyn_first+5");  // .dynsym precedes .symtab
  EXPECT_EQ(o.find(0x300), "far_name+0");
  // The end of "wide" wraps to 0x100, so comparing pc with value + size would miss this address.
  // The distance from the start, 0xFFFFFFFF - 0xFFFFFF00 = 255, is below the size 0x200.
  EXPECT_EQ(o.find(0xFFFFFFFFu), "wide+255");
  (void)far_name;
}

TEST(ElfImage, UnusableSymbolTablesAndNames) {
  elf_bytes e;
  std::vector<uint8_t> str = strings({"good"});
  // "cut" starts at offset 6 and the table ends at 9. The zero padding after the section would end
  // the string, so a reader that ignored the table's size would answer "cut+8" below.
  str.insert(str.end(), {'c', 'u', 't'});  // a name that runs off its table
  int strtab = e.section(".strtab", SHT_STRTAB, str);
  int data = e.section(".data", SHT_PROGBITS, std::vector<uint8_t>(8, 0));
  // Linked to a section that is not a string table: ignored.
  e.section(".symtab", SHT_SYMTAB, sym(1, 0x100, 0x10, STT_FUNC, 9), static_cast<uint32_t>(data),
            sizeof(Elf32_Sym));
  // A zero step: skipped instead of spinning.
  e.section(".symtab", SHT_SYMTAB, sym(1, 0x100, 0x10, STT_FUNC, 9), static_cast<uint32_t>(strtab), 0);
  // The unterminated name, then the good one.
  e.section(".symtab", SHT_SYMTAB,
            cat({sym(6, 0x100, 0x10, STT_FUNC, 9), sym(1, 0x100, 0x10, STT_FUNC, 9)}),
            static_cast<uint32_t>(strtab), sizeof(Elf32_Sym));
  Opened o(e.bytes());
  ASSERT_EQ(o.rc, 0);
  int tables = 0;
  for (elf_symbol_table* t = o.image->symbol_tables.first; t != nullptr; t = t->next) ++tables;
  // The zero-step table is refused when the image is opened.
  EXPECT_EQ(tables, 1);
  EXPECT_EQ(o.find(0x108), "good+8");
}

// Only whole entries of at least Elf32_Sym's size that lie in the section
// (and below 2^32) count as symbols.
TEST(ElfSymbolTableExtent, Table) {
  // `end` is one past the last whole entry. For 0x50 bytes in steps of 24 three entries fit, 3 *
  // 24 = 0x48, which gives 0x148. At 0xFFFFFF00 sixteen entries of 16 bytes would end at exactly
  // 2^32, which a uint32_t cannot hold, so fifteen are kept and the end is 0xFFFFFFF0.
  struct extent_case {
    uint32_t offset, size, entry_size;
    bool usable;
    uint32_t end;
  } cases[] = {
      {0x100, 0x40, 16, true, 0x140},
      {0x100, 0x4F, 16, true, 0x140},  // a partial last entry is no symbol
      {0x100, 0x50, 24, true, 0x148},
      {0x100, 0x0F, 16, true, 0x100},  // no whole entry
      {0x100, 0x40, 15, false, 0x100},
      {0x100, 64u << 20, 1, false, 0x100},
      {0x100, 0x40, 0, false, 0x100},
      {0xFFFFFF00u, 0x1000, 16, true, 0xFFFFFFF0u},  // cut at 2^32
      {0xFFFFFF00u, 0x100, 16, true, 0xFFFFFFF0u},   // an end of 2^32 itself is cut
  };
  for (const extent_case& c : cases) {
    // Starts at a value that no case expects: the function must write the end even when it refuses
    // the table, and then it equals the offset.
    uint32_t end = 7;
    EXPECT_EQ(c.usable, elf_symbol_table_extent(c.offset, c.size, c.entry_size, &end))
        << c.offset << " " << c.size << " " << c.entry_size;
    EXPECT_EQ(c.end, end) << c.offset << " " << c.size << " " << c.entry_size;
  }
}

// A symbol table whose entry size is 1 and that claims 64 M entries would
// make a "symbol" of every byte: it is refused, and the other table of the
// image still names the function.
TEST(ElfImage, SymbolTableWithOverlappingEntriesIsRefused) {
  elf_bytes e;
  int strtab = e.section(".strtab", SHT_STRTAB, strings({"good"}));
  std::vector<uint8_t> symbols;
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> one = sym(1, 0x100 + 0x10 * i, 0x10, STT_FUNC, 9);
    symbols.insert(symbols.end(), one.begin(), one.end());
  }
  // The entry size goes in here, but elf_bytes derives sh_size from the data, so the 64 M claim
  // has to be patched into the finished section header.
  int hostile = e.section(".symtab", SHT_SYMTAB, symbols, static_cast<uint32_t>(strtab), 1);
  e.section(".dynsym", SHT_DYNSYM, sym(1, 0x100, 0x10, STT_FUNC, 9), static_cast<uint32_t>(strtab),
            sizeof(Elf32_Sym));
  std::vector<uint8_t> bytes = e.bytes();
  Elf32_Ehdr h;
  memcpy(&h, bytes.data(), sizeof(h));
  Elf32_Shdr sh;
  // section() indices count from 1 and header 0 is the null entry, so the index selects the right
  // header without adjustment.
  memcpy(&sh, &bytes[h.e_shoff + hostile * sizeof(Elf32_Shdr)], sizeof(sh));
  sh.sh_size = 64u << 20;
  memcpy(&bytes[h.e_shoff + hostile * sizeof(Elf32_Shdr)], &sh, sizeof(sh));
  Opened o(bytes);
  ASSERT_EQ(o.rc, 0);
  int tables = 0;
  for (elf_symbol_table* t = o.image->symbol_tables.first; t != nullptr; t = t->next) ++tables;
  EXPECT_EQ(tables, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(o.find(0x108), "good+8");  // the third uses the index
}

TEST(ElfImage, SymbolTableRunningPastTheImage) {
  elf_bytes e;
  int strtab = e.section(".strtab", SHT_STRTAB, strings({"first", "second"}));
  e.section(".symtab", SHT_SYMTAB, sym(1, 0x100, 0x10, STT_FUNC, 9), static_cast<uint32_t>(strtab),
            sizeof(Elf32_Sym));
  e.section(".symtab", SHT_SYMTAB, sym(7, 0x200, 0x10, STT_FUNC, 9), static_cast<uint32_t>(strtab),
            sizeof(Elf32_Sym));
  std::vector<uint8_t> bytes = e.bytes();
  // Stretch the first table to 2^20 symbols; its reads end at the image's end.
  Elf32_Ehdr h;
  memcpy(&h, bytes.data(), sizeof(h));
  Elf32_Shdr sh;
  memcpy(&sh, &bytes[h.e_shoff + 2 * sizeof(Elf32_Shdr)], sizeof(sh));
  // Stops the test if the index 2 written into the patch no longer means the first .symtab, for
  // instance after a section is added before it.
  ASSERT_EQ(sh.sh_type, uint32_t{SHT_SYMTAB});
  // 16 MiB in entries of 16 bytes. Running out of image must not fail the open or hide the symbols
  // that can be read.
  sh.sh_size = 16u << 20;
  memcpy(&bytes[h.e_shoff + 2 * sizeof(Elf32_Shdr)], &sh, sizeof(sh));
  Opened o(bytes);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.find(0x200), "second+0");
  EXPECT_EQ(o.find(0x100), "first+0");
}

// A PROGBITS name may have at most 127 characters. With 128 the open still succeeds, but the
// symbol and string tables are dropped, although they come before the long name, and the build-id
// note after it is not found. .eh_frame, seen earlier, stays. A note section with a name of 128
// characters does no such harm.
TEST(ElfImage, SectionNameLimits) {
  std::string long_name(128, 'n');
  std::string longest_name(127, 'n');
  struct Case {
    const char* what;
    uint32_t type;
    std::string name;
    bool symbols_kept;
  } cases[] = {
      {"progbits 127", SHT_PROGBITS, longest_name, true},
      {"progbits 128", SHT_PROGBITS, long_name, false},
      {"note 128", SHT_NOTE, long_name, true},
  };
  for (const Case& c : cases) {
    elf_bytes e;
    int eh = e.section(".eh_frame", SHT_PROGBITS, std::vector<uint8_t>(8, 0));
    int strtab = e.section(".strtab", SHT_STRTAB, strings({"fn"}));
    e.section(".symtab", SHT_SYMTAB, sym(1, 0x100, 0x10, STT_FUNC, 9), static_cast<uint32_t>(strtab),
              sizeof(Elf32_Sym));
    e.section(c.name, c.type, std::vector<uint8_t>(4, 0));
    int note = e.section(".note.gnu.build-id", SHT_NOTE, std::vector<uint8_t>(16, 0));
    Opened o(e.bytes());
    ASSERT_EQ(o.rc, 0) << c.what;
    EXPECT_EQ(o.find(0x100), c.symbols_kept ? "fn+0" : std::to_string(ZV_ERR_NOT_FOUND)) << c.what;
    EXPECT_EQ(o.image->string_tables.first != nullptr, c.symbols_kept) << c.what;
    EXPECT_EQ(o.image->eh_frame_offset, e.offset_of(eh)) << c.what << ": found before, kept";
    EXPECT_EQ(o.image->build_id_offset, c.symbols_kept ? e.offset_of(note) : 0u) << c.what;
  }
}

// A library image with a dynamic section naming `soname` (at offset
// `name_offset` of .dynstr, whose size is given by DT_STRSZ = `strsz`).
std::vector<uint8_t> soname_image(const std::string& soname, bool match_strtab = true,
                                  uint32_t strsz_delta = 0) {
  elf_bytes e;
  std::vector<uint8_t> str = strings({soname});
  // The delta sets address and offset 0x1000 apart. DT_STRTAB holds an address, so a lookup that
  // took it for a file offset would fail; a match_strtab of false moves it 4 bytes on, where no
  // section starts.
  int dynstr = e.section(".dynstr", SHT_STRTAB, str, 0, 0, 0x1000);
  std::vector<uint8_t> dyn;
  uint32_t strtab_addr = e.addr_of(dynstr) + (match_strtab ? 0 : 4);
  // DT_NEEDED comes first so that the reader has to step over a tag it is not looking for.
  // strsz_delta is added modulo 2^32, which lets callers pass negative numbers through a cast.
  for (uint32_t w : {uint32_t{DT_NEEDED}, 0u, uint32_t{DT_STRTAB}, strtab_addr, uint32_t{DT_STRSZ},
                     static_cast<uint32_t>(str.size()) + strsz_delta, uint32_t{DT_SONAME}, 1u,
                     uint32_t{DT_NULL}, 0u}) {
    put_bytes(dyn, w);
  }
  int dynamic = e.section(".dynamic", SHT_DYNAMIC, dyn, 0, 0, 0x1000);
  e.phdr(PT_DYNAMIC, e.offset_of(dynamic), e.addr_of(dynamic), static_cast<uint32_t>(dyn.size()), PF_R);
  return e.bytes();
}

TEST(ElfImage, Soname) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string expected;
  } cases[] = {
      {"plain", soname_image("libplain.so"), "libplain.so"},
      {"255 characters", soname_image(std::string(255, 's')), std::string(255, 's')},
      {"256 characters", soname_image(std::string(256, 's')), ""},
      {"DT_STRTAB names no section", soname_image("libx.so", false), ""},
      {"DT_STRSZ cuts the name", soname_image("libx.so", true, static_cast<uint32_t>(-2)), ""},
      {"DT_STRSZ ends at the name", soname_image("libx.so", true, static_cast<uint32_t>(-8)), ""},
      {"no dynamic section", elf_bytes().bytes(), ""},
  };
  // Each image opens without error; a soname that cannot be read shows only as an empty string.
  for (const Case& c : cases) {
    Opened o(c.bytes);
    ASSERT_EQ(o.rc, 0) << c.what;
    const char* first = elf_image_soname(o.image);
    EXPECT_EQ(first, c.expected) << c.what;
    // Both sides are const char*, so this compares pointers: the second call must return the very
    // same string, also when it is empty. The check before it compares characters, since one side
    // is a std::string.
    EXPECT_EQ(elf_image_soname(o.image), first) << c.what << ": cached";
  }
  // A dynamic section without DT_NULL that runs past the image: moved to
  // the very end of the bytes, so nothing after it can pass for DT_NULL.
  std::vector<uint8_t> bytes = soname_image("libcut.so");
  Elf32_Ehdr h;
  memcpy(&h, bytes.data(), sizeof(h));
  Elf32_Phdr ph;
  memcpy(&ph, &bytes[h.e_phoff], sizeof(ph));
  // 32 bytes are the first four entries, up to DT_SONAME; the DT_NULL that follows them is left
  // behind.
  std::vector<uint8_t> entries(bytes.begin() + ph.p_offset, bytes.begin() + ph.p_offset + 32);
  ph.p_offset = static_cast<uint32_t>(bytes.size());
  // Only p_memsz is changed, here and for `fitting` below, so it is the field that sets how far
  // the entries are read.
  ph.p_memsz = 0x100000;
  memcpy(&bytes[h.e_phoff], &ph, sizeof(ph));
  bytes.insert(bytes.end(), entries.begin(), entries.end());
  {
    Opened whole(bytes);
    ph.p_memsz = 32;  // the same entries, ending where the section does
    std::vector<uint8_t> fitting = bytes;
    memcpy(&fitting[h.e_phoff], &ph, sizeof(ph));
    Opened fits(fitting);
    // The pair separates two conditions: a missing DT_NULL is accepted as long as the entries end
    // with the section, while a section that runs off the image yields no soname even though
    // DT_SONAME itself is readable.
    EXPECT_STREQ(elf_image_soname(fits.image), "libcut.so");
    EXPECT_STREQ(elf_image_soname(whole.image), "");
  }
}

// size is the room in buf and limit a cap on the string, and both count the NUL: "abc" needs 4 of
// each. Whichever ends first decides the error. From offset 4 five bytes remain, so size 5 runs
// out of room (ZV_ERR_NO_ROOM), while size 16 reaches the end of the data (ZV_ERR_MISSING).
TEST(ElfReadString, Limits) {
  const char text[] = "abc\0defgh";
  uint8_t* data = static_cast<uint8_t*>(malloc(sizeof(text) - 1));
  memcpy(data, text, sizeof(text) - 1);  // "defgh" has no terminator
  mem_reader* reader = buffer_reader_create(data, sizeof(text) - 1);
  char buf[16];
  struct Case {
    uint32_t offset, size, limit;
    int rc;
  } cases[] = {
      {0, 16, 16, 0}, {0, 4, 16, 0},  {0, 3, 16, ZV_ERR_NO_ROOM}, {0, 16, 4, 0},
      {0, 16, 3, ZV_ERR_NO_ROOM},     {0, 0, 16, ZV_ERR_NO_ROOM}, {4, 16, 16, ZV_ERR_MISSING},
      {4, 5, 16, ZV_ERR_NO_ROOM},     {9, 16, 16, ZV_ERR_MISSING}, {0xFFFFFFFFu, 16, 16, ZV_ERR_MISSING},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elf_read_string(reader, c.offset, buf, c.size, c.limit), c.rc)
        << c.offset << " " << c.size << " " << c.limit;
    if (c.rc == 0) {
      EXPECT_STREQ(buf, "abc");
    }
  }
  mem_reader_release(reader);
}

// Readers that hand out less than asked: one byte per read, or nothing for
// a read longer than one byte. The strings read are those of byte-by-byte
// reads, across the pieces the reads are asked in.
uint32_t one_byte_read(void* state, target_addr offset, void* dst, uint32_t len) {
  // The state is the std::string itself, borrowed from the test.
  const std::string* text = static_cast<const std::string*>(state);
  if (len == 0 || offset >= text->size()) return 0;
  memcpy(dst, text->data() + offset, 1);
  return 1;
}
uint32_t single_bytes_only_read(void* state, target_addr offset, void* dst, uint32_t len) {
  // A return of 0 for a longer read therefore does not mean the end of the data; the caller has to
  // ask again for one byte.
  return len == 1 ? one_byte_read(state, offset, dst, len) : 0;
}
// Fills the destroy slot for readers that own nothing: they are locals and their state is a local
// string.
void no_destroy(mem_reader* reader) { reader->state = nullptr; }

TEST(ElfReadString, LongStringsAndShortReads) {
  const std::string name(200, 'n');
  // The NUL is at 200 and the data ends at 501. From 201 there are 300 bytes without a terminator,
  // so a size or limit of 300 is used up before the end is noticed, and 512 is not.
  const std::string text = name + '\0' + std::string(300, 'u');  // the tail has no terminator
  const mem_reader_ops one_byte_ops = {no_destroy, one_byte_read};
  const mem_reader_ops single_ops = {no_destroy, single_bytes_only_read};
  uint8_t* data = static_cast<uint8_t*>(malloc(text.size()));
  memcpy(data, text.data(), text.size());
  mem_reader* whole = buffer_reader_create(data, static_cast<uint32_t>(text.size()));
  mem_reader one_byte = {const_cast<std::string*>(&text), &one_byte_ops};
  mem_reader single = {const_cast<std::string*>(&text), &single_ops};
  struct Case {
    uint32_t offset, size, limit;
    int rc;
  } cases[] = {
      {0, 512, 512, 0},
      {0, 201, 512, 0},
      {0, 200, 512, ZV_ERR_NO_ROOM},
      {0, 512, 201, 0},
      {0, 512, 200, ZV_ERR_NO_ROOM},
      {130, 512, 512, 0},
      {201, 512, 512, ZV_ERR_MISSING},
      {201, 300, 512, ZV_ERR_NO_ROOM},
      {201, 512, 300, ZV_ERR_NO_ROOM},
  };
  // The same cases run over all three readers, so results must not depend on how many bytes a read
  // delivers.
  for (const mem_reader* reader : {static_cast<const mem_reader*>(whole),
                                   static_cast<const mem_reader*>(&one_byte),
                                   static_cast<const mem_reader*>(&single)}) {
    for (const Case& c : cases) {
      char buf[512];
      EXPECT_EQ(elf_read_string(reader, c.offset, buf, c.size, c.limit), c.rc)
          << c.offset << " " << c.size << " " << c.limit;
      if (c.rc == 0) {
        EXPECT_EQ(std::string(buf), name.substr(c.offset));
      }
    }
  }
  mem_reader_release(whole);
}

TEST(ElfHeaderProbes, Elf32HeaderAndExtent) {
  elf_bytes e;
  e.section(".data", SHT_PROGBITS, std::vector<uint8_t>(100, 1));
  std::vector<uint8_t> bytes = e.bytes();
  Elf32_Ehdr h;
  memcpy(&h, bytes.data(), sizeof(h));
  mem_reader* reader = elf_bytes_reader(bytes);
  EXPECT_TRUE(elf_has_elf32_header(reader));
  EXPECT_EQ(elf_image_extent(reader), h.e_shoff + 3u * sizeof(Elf32_Shdr));  // .data, .shstrtab
  elf_bytes_free(reader);

  // The extent is the end of the section header table: .data ends at 152, the 17 bytes of names at
  // 169, aligned to 172, and three headers of 40 bytes make 292.
  const uint32_t normal = h.e_shoff + 3u * sizeof(Elf32_Shdr);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    bool is_elf32;
    // Five bytes are just enough for the magic and the class byte, so the probe says yes while the
    // extent, lacking the rest of the header, is 0. Bytes 48 and 49 are e_shnum, and the four from
    // 32 are e_shoff. With those at 0xFFFFFFFF adding the table size would wrap to a small number,
    // so the extent stays at the maximum instead.
    uint32_t extent;  // the extent reads the fields whatever the magic says
  } cases[] = {
      {"64-bit class", [](std::vector<uint8_t>& b) { b[EI_CLASS] = ELFCLASS64; }, false, normal},
      {"no magic", [](std::vector<uint8_t>& b) { b[0] = 0; }, false, normal},
      {"five bytes", [](std::vector<uint8_t>& b) { b.resize(5); }, true, 0},
      {"four bytes", [](std::vector<uint8_t>& b) { b.resize(4); }, false, 0},
      {"no sections", [](std::vector<uint8_t>& b) { b[48] = 0; b[49] = 0; }, true, 0},
      {"sum past 2^32",
       [](std::vector<uint8_t>& b) { memset(&b[32], 0xFF, 4); }, true, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = bytes;
    c.change(b);
    mem_reader* r = elf_bytes_reader(b);
    EXPECT_EQ(elf_has_elf32_header(r), c.is_elf32) << c.what;
    EXPECT_EQ(elf_image_extent(r), c.extent) << c.what;
    elf_bytes_free(r);
  }
}

}  // namespace
