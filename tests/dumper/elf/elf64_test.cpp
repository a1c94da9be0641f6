// The ELF reader on Elf64 images in a 64-bit build, where the class decides
// more than the field types: the machines accepted, and an image read the
// way a loaded library is (no section headers), whose dynamic symbol count
// comes from a GNU hash table with 8-byte bloom words. The machine's own
// x86_64 libraries are the images and readelf the oracle.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/elf/elf_class.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_loaded_image.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/elf/elf_symbols.h"
#include "readelf_oracle.h"

namespace {

static_assert(sizeof(elf_class::Ehdr) == sizeof(Elf64_Ehdr), "this suite is for the 64-bit builds");

const char kLibc[] = "/usr/lib/x86_64-linux-gnu/libc.so.6";
// Linked with a GNU hash table only: no DT_HASH to fall back on.
const char kLibstdcxx[] = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6";

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

// A buffer reader over a copy of bytes (the reader owns the copy).
mem_reader* reader_of(const std::vector<uint8_t>& bytes) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.size() + 1));
  memcpy(copy, bytes.data(), bytes.size());
  return buffer_reader_create(copy, static_cast<uint32_t>(bytes.size()));
}

TEST(Elf64Header, TheBuildsClassAndMachinesOnly) {
  std::vector<uint8_t> libc = file_bytes(kLibc);
  ASSERT_GT(libc.size(), sizeof(Elf64_Ehdr)) << kLibc;
  struct Case {
    const char* what;
    uint8_t ident_class;
    uint16_t machine;
    int rc;
  } cases[] = {
      {"x86_64", ELFCLASS64, EM_X86_64, 0},
      {"aarch64", ELFCLASS64, EM_AARCH64, 0},
      {"i386 machine", ELFCLASS64, EM_386, ZV_ERR_BAD_DATA},
      {"arm machine", ELFCLASS64, EM_ARM, ZV_ERR_BAD_DATA},
      {"32-bit class", ELFCLASS32, EM_X86_64, ZV_ERR_BAD_DATA},
      {"no class", ELFCLASSNONE, EM_X86_64, ZV_ERR_BAD_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = libc;
    bytes[EI_CLASS] = c.ident_class;
    memcpy(&bytes[offsetof(Elf64_Ehdr, e_machine)], &c.machine, 2);
    mem_reader* reader = reader_of(bytes);
    EXPECT_EQ(elf_has_class_header(reader), c.ident_class == ELFCLASS64);
    elf_image* image = nullptr;
    EXPECT_EQ(elf_image_open(reader, &image, nullptr), c.rc);
    EXPECT_EQ(image != nullptr, c.rc == 0);
    elf_image_release(image);
    mem_reader_release(reader);
  }
}

// The library as a loader leaves it: no section headers, so symbols,
// soname and build id come from the dynamic segment and the notes.
class Elf64Loaded : public ::testing::TestWithParam<const char*> {};

TEST_P(Elf64Loaded, DynamicTablesAgreeWithReadelf) {
  const std::string path = GetParam();
  std::vector<uint8_t> bytes = file_bytes(path);
  ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr)) << path;
  memset(&bytes[offsetof(Elf64_Ehdr, e_shnum)], 0, 2);
  mem_reader* reader = reader_of(bytes);
  elf_image* image = nullptr;
  ASSERT_EQ(elf_image_open_loaded(reader, 0x7F0000000000ull, &image, nullptr), 0);

  // Every .dynsym entry is counted, index 0 included; a bloom filter read
  // as 4-byte words would put the buckets elsewhere.
  std::string listing = oracle_run("readelf -sW '" + path + "'");
  const char kHead[] = "Symbol table '.dynsym' contains ";
  size_t head = listing.find(kHead);
  ASSERT_NE(head, std::string::npos) << path;
  const size_t dynsym = strtoul(listing.c_str() + head + strlen(kHead), nullptr, 10);
  std::vector<oracle_symbol> functions;
  for (const oracle_symbol& s : oracle_symbols(path)) {
    if (s.table == ".dynsym" && s.type == "FUNC" && s.defined && s.size != 0) {
      functions.push_back(s);
    }
  }
  const elf_symbol_table* t = image->symbol_tables.first;
  ASSERT_NE(t, nullptr) << path;
  EXPECT_EQ(t->next, nullptr);
  EXPECT_EQ(t->entry_size, sizeof(Elf64_Sym));
  EXPECT_EQ((t->symbols_end - t->symbols_offset) / sizeof(Elf64_Sym), dynsym) << path;

  // Functions by address: the answer covers the pc (aliases share one).
  ASSERT_FALSE(functions.empty());
  for (size_t i = 0; i < functions.size(); i += functions.size() / 50 + 1) {
    const oracle_symbol& s = functions[i];
    const target_addr pc = s.value + s.size - 1;
    char* name = nullptr;
    target_addr offset = 0;
    ASSERT_EQ(elf_image_find_function(image, pc, &name, &offset), 0) << s.name;
    bool covers = false;
    for (const oracle_symbol& o : functions) covers |= o.name == name && pc - offset == o.value;
    EXPECT_TRUE(covers) << s.name << " got " << name;
    free(name);
  }

  EXPECT_EQ(std::string(elf_image_soname(image)), oracle_soname(path));
  // The note: 16 bytes of header and "GNU", then the id.
  ASSERT_NE(image->build_id_offset, 0u);
  std::string id = oracle_build_id(path);
  ASSERT_EQ(image->build_id_size, 16 + id.size() / 2);
  std::string hex;
  for (target_addr i = 16; i < image->build_id_size; ++i) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", bytes[image->build_id_offset + i]);
    hex += two;
  }
  EXPECT_EQ(hex, id);
  elf_image_release(image);
  mem_reader_release(reader);
}

INSTANTIATE_TEST_SUITE_P(System, Elf64Loaded, ::testing::Values(kLibc, kLibstdcxx),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "libc" : "libstdcxx");
                         });

}  // namespace
