// The ELF reader against readelf on real libraries of the build's class
// (the machine's C library of that class and this tree's fixtures): load bias, soname, build-id note, table
// offsets, the call-frame indexes it builds, and a function for the first
// and last byte of every sized STT_FUNC symbol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/elf/elf_class.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/elf/elf_symbols.h"
#include "readelf_oracle.h"

namespace {

struct OpenFile {
  explicit OpenFile(const std::string& path) {
    if (file_reader_open(path.c_str(), &reader) != 0) return;
    if (file_reader_map(reader, 0xFFFFFFFFu, 0) != 0) return;
    rc = elf_image_open(reader, &image, &bias);
  }
  ~OpenFile() {
    elf_image_release(image);
    mem_reader_release(reader);
  }
  mem_reader* reader = nullptr;
  elf_image* image = nullptr;
  target_addr bias = 0;
  int rc = -1;
};

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

class ElfOracle : public ::testing::TestWithParam<std::string> {};

TEST_P(ElfOracle, HeadersAgreeWithReadelf) {
  const std::string& path = GetParam();
  OpenFile file(path);
  ASSERT_EQ(file.rc, 0) << path;
  elf_image* image = file.image;

  target_addr expected_bias = 0;
  bool seen_exec = false;
  bool has_hdr = false;
  for (const oracle_segment& s : oracle_segments(path)) {
    if (s.type == "LOAD" && s.flags.find('E') != std::string::npos && !seen_exec) {
      seen_exec = true;
      expected_bias = s.vaddr > s.offset ? s.vaddr - s.offset : 0;
    }
    if (s.type == "DYNAMIC") {
      EXPECT_EQ(image->dynamic_offset, s.offset) << path;
      EXPECT_EQ(image->dynamic_size, s.memsz) << path;
    }
    if (s.type == "GNU_EH_FRAME") {
      has_hdr = true;
      EXPECT_EQ(image->eh_frame_hdr_offset, s.offset) << path;
      EXPECT_EQ(image->eh_frame_hdr_size, s.memsz) << path;
      EXPECT_EQ(image->eh_frame_hdr_bias, s.vaddr - s.offset) << path;
    }
  }
  EXPECT_EQ(image->load_bias, expected_bias) << path;
  EXPECT_EQ(file.bias, expected_bias) << path;
  EXPECT_EQ(std::string(elf_image_soname(image)), oracle_soname(path)) << path;

  std::vector<oracle_section> sections = oracle_sections(path);
  const oracle_section* note = oracle_find_section(sections, ".note.gnu.build-id");
  ASSERT_NE(note, nullptr) << path;
  EXPECT_EQ(image->build_id_offset, note->offset) << path;
  EXPECT_EQ(image->build_id_size, note->size) << path;
  // The note itself: namesz 4, descsz, type NT_GNU_BUILD_ID, "GNU", the id.
  std::vector<uint8_t> bytes(image->build_id_size);
  ASSERT_EQ(mem_reader_read(file.reader, image->build_id_offset, bytes.data(), image->build_id_size),
            image->build_id_size);
  uint32_t words[3];
  memcpy(words, bytes.data(), 12);
  EXPECT_EQ(words[0], 4u);
  EXPECT_EQ(words[2], 3u);
  EXPECT_EQ(memcmp(&bytes[12], "GNU", 4), 0);
  ASSERT_EQ(16 + words[1], image->build_id_size);
  EXPECT_EQ(hex(&bytes[16], words[1]), oracle_build_id(path)) << path;

  const oracle_section* eh = oracle_find_section(sections, ".eh_frame");
  const oracle_section* df = oracle_find_section(sections, ".debug_frame");
  ASSERT_NE(eh, nullptr) << path;
  EXPECT_EQ(image->eh_frame_offset, eh->offset);
  EXPECT_EQ(image->eh_frame_size, eh->size);
  EXPECT_EQ(image->eh_frame_bias, eh->addr - eh->offset);
  ASSERT_NE(image->eh_frame_cfi, nullptr) << path;
  EXPECT_EQ(image->eh_frame_cfi->kind,
            has_hdr ? uint32_t{CFI_KIND_EH_FRAME_HDR} : uint32_t{CFI_KIND_EH_FRAME})
      << path;
  EXPECT_EQ(image->debug_frame_cfi != nullptr, df != nullptr) << path;
  if (df != nullptr) {
    EXPECT_EQ(image->debug_frame_offset, df->offset);
    EXPECT_EQ(image->debug_frame_size, df->size);
  }
  // The image's own indexes find every FDE readelf lists.
  struct Table {
    cfi_index* index;
    const char* section;
  } tables[] = {{image->eh_frame_cfi, ".eh_frame"}, {image->debug_frame_cfi, ".debug_frame"}};
  for (const Table& t : tables) {
    if (t.index == nullptr) continue;
    for (const oracle_fde& f : oracle_fdes(path, t.section)) {
      if (f.pc_end <= f.pc_begin) continue;
      for (target_addr pc : {f.pc_begin, f.pc_end - 1}) {
        fde_record* fde;
        EXPECT_EQ(cfi_search_fde(t.index, pc, &fde), 0) << path << " " << t.section << " " << std::hex << pc;
        if (fde == nullptr) continue;
        EXPECT_EQ(fde->pc_begin, f.pc_begin) << path << " " << std::hex << pc;
        EXPECT_EQ(fde->pc_end, f.pc_end) << path << " " << std::hex << pc;
        fde_record_release(fde);
      }
    }
  }
}

TEST_P(ElfOracle, EveryFunctionSymbolIsNamed) {
  const std::string& path = GetParam();
  OpenFile file(path);
  ASSERT_EQ(file.rc, 0) << path;
  std::vector<oracle_symbol> functions;
  bool has_symtab = false;
  for (const oracle_symbol& s : oracle_symbols(path)) {
    has_symtab |= s.table == ".symtab";
    if (s.type == "FUNC" && s.defined && s.size != 0) functions.push_back(s);
  }
  ASSERT_FALSE(functions.empty()) << path;
  // The system's libraries (Debian's own or its cross libraries) come
  // stripped, like the fixture named so.
  EXPECT_EQ(has_symtab, std::string(path).find("stripped") == std::string::npos &&
                            std::string(path).find("/lib") != 0 &&
                            std::string(path).find("/usr/") != 0)
      << path;

  size_t unique_checked = 0;
  for (const oracle_symbol& s : functions) {
    for (target_addr pc : {s.value, s.value + s.size - 1}) {
      // Every symbol that covers pc, by name: the answer must be one of them.
      std::set<std::string> covering;
      for (const oracle_symbol& o : functions) {
        if (pc >= o.value && pc - o.value < o.size) covering.insert(o.name);
      }
      char* name = nullptr;
      target_addr offset = 0;
      ASSERT_EQ(elf_image_find_function(file.image, pc, &name, &offset), 0)
          << path << " " << s.name << " " << std::hex << pc;
      EXPECT_EQ(covering.count(name), 1u) << path << " " << s.name << " got " << name;
      if (covering.size() == 1) {
        EXPECT_EQ(std::string(name), s.name) << path;
        EXPECT_EQ(offset, pc - s.value) << path << " " << s.name;
        ++unique_checked;
      }
      free(name);
    }
  }
  EXPECT_GT(unique_checked, 0u) << path;
}

// By name, the first defined symbol in section and table order: readelf
// lists the tables in that order.
TEST_P(ElfOracle, EveryDefinedSymbolIsFoundByName) {
  const std::string& path = GetParam();
  OpenFile file(path);
  ASSERT_EQ(file.rc, 0) << path;
  std::map<std::string, target_addr> first;
  std::set<std::string> undefined_only;
  for (const oracle_symbol& s : oracle_symbols(path)) {
    // The oracle also hands back readelf's column headings, and for a
    // section symbol without a name of its own the section's name (arm64's
    // libc has such symbols in .dynsym).
    if (s.name.empty() || s.type == "Type" || s.type == "SECTION") continue;
    if (s.defined) {
      first.emplace(s.name, s.value);
      undefined_only.erase(s.name);
    } else if (first.count(s.name) == 0) {
      undefined_only.insert(s.name);
    }
  }
  ASSERT_FALSE(first.empty()) << path;
  for (const auto& [name, value] : first) {
    target_addr found = 1;
    ASSERT_EQ(elf_image_find_symbol_value(file.image, name.c_str(), &found), 0) << path << " " << name;
    EXPECT_EQ(found, value) << path << " " << name;
  }
  for (const std::string& name : undefined_only) {
    target_addr found = 1;
    EXPECT_EQ(elf_image_find_symbol_value(file.image, name.c_str(), &found), ZV_ERR_NOT_FOUND)
        << path << " " << name;
    EXPECT_EQ(found, 0u);
  }
  target_addr found = 1;
  EXPECT_EQ(elf_image_find_symbol_value(file.image, "zv_no_such_symbol", &found), ZV_ERR_NOT_FOUND);
  EXPECT_EQ(found, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, ElfOracle, ::testing::ValuesIn(oracle_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(info.param.rfind('/') + 1);
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Without section headers the search table still indexes every FDE, also
// when the image is linked above 0 (the FDEs' bias is then the table's).
TEST(ElfOracleNoSections, SearchTableAloneFindsEveryFde) {
  const std::string path = ZV_FIXTURE_BIASED;
  std::vector<uint8_t> bytes;
  {
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
  }
  bytes[offsetof(elf_class::Ehdr, e_shnum)] = 0;
  bytes[offsetof(elf_class::Ehdr, e_shnum) + 1] = 0;
  uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(copy, bytes.data(), bytes.size());
  mem_reader* reader = buffer_reader_create(copy, static_cast<uint32_t>(bytes.size()));
  elf_image* image = nullptr;
  ASSERT_EQ(elf_image_open(reader, &image, nullptr), 0);
  // The bias is the first executable segment's address less its offset:
  // 0x100000 where segments align to 4 KiB pages, more where the linker
  // aligns them to 64 KiB (lld for arm64).
  target_addr bias = 0;
  for (const oracle_segment& s : oracle_segments(path)) {
    if (s.type == "LOAD" && s.flags.find('E') != std::string::npos) {
      bias = static_cast<target_addr>(s.vaddr - s.offset);
      break;
    }
  }
  EXPECT_GE(bias, 0x100000u);
  EXPECT_EQ(image->load_bias, bias);
  EXPECT_EQ(image->eh_frame_offset, 0u);
  ASSERT_NE(image->eh_frame_cfi, nullptr);
  ASSERT_EQ(image->eh_frame_cfi->kind, uint32_t{CFI_KIND_EH_FRAME_HDR});
  std::vector<oracle_fde> fdes = oracle_fdes(path, ".eh_frame");
  ASSERT_FALSE(fdes.empty());
  for (const oracle_fde& f : fdes) {
    fde_record* fde;
    ASSERT_EQ(cfi_search_fde(image->eh_frame_cfi, f.pc_begin, &fde), 0) << std::hex << f.pc_begin;
    EXPECT_EQ(fde->pc_end, f.pc_end);
    fde_record_release(fde);
  }
  elf_image_release(image);
  mem_reader_release(reader);
}

}  // namespace
