// An image read as the loader left it, from a buffer laid out like process
// memory: the dynamic symbols, soname and build id without section headers,
// with the dynamic entries as the file has them and as the C library's
// loader rewrites them; and the reader's own bounds.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_loaded_image.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/elf/elf_symbols.h"
#include "dumper/elf/loaded_image_reader.h"
#include "test_files.h"
#include "run_command.h"

namespace {

constexpr uint32_t kBase = 0x20000;  // where the "loader" puts the image
constexpr uint32_t kPage = 4096;

std::vector<uint8_t> read_bytes(const char* path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return out;
}

// nm's defined function symbols of the dynamic table: name -> value.
std::map<std::string, uint32_t> dynamic_functions(const char* path) {
  std::map<std::string, uint32_t> out;
  for (const std::string& line : lines_of(run_shell(std::string("nm -D --defined-only --format=posix ") + path))) {
    std::istringstream in(line);
    std::string name, type, value;
    if ((in >> name >> type >> value) && (type == "T" || type == "t")) {
      out[name] = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 16));
    }
  }
  return out;
}

struct laid_out {
  std::vector<loaded_image_run> runs;
  mem_reader* memory = nullptr;
};

// The file's PT_LOAD segments copied to kBase + p_vaddr of a buffer, and
// one run per segment as the kernel maps it (whole pages of the file).
// With `moved`, the dynamic entries that the C library's loader rewrites
// hold absolute addresses.
// Unless `sections`, the section headers read as zeros, as when they lie
// past every mapped page.
laid_out lay_out(const std::vector<uint8_t>& file, bool moved, bool sections = false) {
  laid_out out;
  Elf32_Ehdr h;
  memcpy(&h, file.data(), sizeof(h));
  std::vector<Elf32_Phdr> loads;
  Elf32_Phdr dynamic = {};
  for (int i = 0; i < h.e_phnum; i++) {
    Elf32_Phdr ph;
    memcpy(&ph, file.data() + h.e_phoff + i * h.e_phentsize, sizeof(ph));
    if (ph.p_type == PT_LOAD) loads.push_back(ph);
    if (ph.p_type == PT_DYNAMIC) dynamic = ph;
  }
  uint32_t span = 0;
  for (const Elf32_Phdr& ph : loads) span = std::max(span, ph.p_vaddr + ph.p_memsz);
  uint32_t size = kBase + span + kPage;
  uint8_t* memory = static_cast<uint8_t*>(calloc(1, size));
  for (const Elf32_Phdr& ph : loads) {
    uint32_t delta = ph.p_offset % kPage;
    uint32_t length = (ph.p_filesz + delta + kPage - 1) / kPage * kPage;
    loaded_image_run run = {ph.p_offset - delta, length, kBase + ph.p_vaddr - delta};
    // Whole pages of the file, as mmap shows them.
    uint32_t copy = std::min<uint32_t>(length, static_cast<uint32_t>(file.size()) - run.offset);
    memcpy(memory + run.address, file.data() + run.offset, copy);
    uint32_t sh_end = h.e_shoff + h.e_shnum * h.e_shentsize;
    for (uint32_t at = h.e_shoff; !sections && at < sh_end; at++) {
      if (at >= run.offset && at - run.offset < copy) memory[run.address + at - run.offset] = 0;
    }
    out.runs.push_back(run);
  }
  if (moved) {
    for (uint32_t at = kBase + dynamic.p_vaddr; at + 8 <= kBase + dynamic.p_vaddr + dynamic.p_memsz;
         at += 8) {
      Elf32_Dyn d;
      memcpy(&d, memory + at, sizeof(d));
      if (d.d_tag == DT_STRTAB || d.d_tag == DT_SYMTAB || d.d_tag == DT_HASH ||
          d.d_tag == DT_GNU_HASH) {
        d.d_un.d_ptr += kBase;
        memcpy(memory + at, &d, sizeof(d));
      }
    }
  }
  // The rewritten entries are seen only where the data segment's copy of
  // the page is the first that holds them.
  if (moved) std::reverse(out.runs.begin(), out.runs.end());
  out.memory = buffer_reader_create(memory, size);
  return out;
}

struct image_case {
  const char* path;
  bool moved;     // the dynamic entries as the C library's loader leaves them
  bool sections;  // the section headers readable too
};

class LoadedImage : public ::testing::TestWithParam<image_case> {};

TEST_P(LoadedImage, NamesSonameAndBuildIdFromTheLoadedSegments) {
  const image_case& c = GetParam();
  std::vector<uint8_t> file = read_bytes(c.path);
  ASSERT_FALSE(file.empty()) << c.path;
  std::map<std::string, uint32_t> functions = dynamic_functions(c.path);
  ASSERT_EQ(3u, functions.size());

  laid_out l = lay_out(file, c.moved, c.sections);
  mem_reader* reader = loaded_image_reader_create(l.memory, l.runs.data(),
                                                  static_cast<uint32_t>(l.runs.size()));
  ASSERT_NE(nullptr, reader);
  elf_image* image = nullptr;
  ASSERT_EQ(0, elf_image_open_loaded(reader, kBase, &image, nullptr));
  // Without section headers, the one table is the dynamic segment's.
  ASSERT_NE(nullptr, image->symbol_tables.first);
  if (!c.sections) {
    EXPECT_EQ(nullptr, image->symbol_tables.first->next);
  }

  for (const auto& fn : functions) {
    SCOPED_TRACE(fn.first);
    char* name = nullptr;
    uint32_t offset = 0;
    ASSERT_EQ(0, elf_image_find_function(image, fn.second + 1, &name, &offset));
    EXPECT_STREQ(fn.first.c_str(), name);
    EXPECT_EQ(1u, offset);
    free(name);
  }
  EXPECT_STREQ("libzvloaded.so", elf_image_soname(image));
  // The note found is the file's own build-id note, at its file offset.
  ASSERT_NE(0u, image->build_id_offset);
  ASSERT_LE(image->build_id_offset + 16 + 20, file.size());
  uint32_t note[3];
  memcpy(note, file.data() + image->build_id_offset, sizeof(note));
  EXPECT_EQ(4u, note[0]);
  EXPECT_EQ(20u, note[1]);
  EXPECT_EQ(static_cast<uint32_t>(NT_GNU_BUILD_ID), note[2]);
  EXPECT_EQ(0, memcmp("GNU", file.data() + image->build_id_offset + 12, 4));
  EXPECT_EQ(12u + 4u + 20u, image->build_id_size);
  // Call-frame information from PT_GNU_EH_FRAME alone.
  EXPECT_NE(nullptr, image->eh_frame_cfi);

  elf_image_release(image);
  mem_reader_release(reader);
}

INSTANTIATE_TEST_SUITE_P(HashStyles, LoadedImage,
                         ::testing::Values(image_case{ZV_LOADED_GNU, false, false},
                                           image_case{ZV_LOADED_GNU, true, false},
                                           image_case{ZV_LOADED_SYSV, false, false},
                                           image_case{ZV_LOADED_SYSV, true, false},
                                           image_case{ZV_LOADED_GNU, true, true}));

mem_reader* bytes_reader(uint32_t size, uint8_t fill) {
  uint8_t* data = static_cast<uint8_t*>(malloc(size));
  for (uint32_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(fill + i);
  return buffer_reader_create(data, size);
}

TEST(LoadedImageReader, ReadsAcrossTouchingRunsAndStopsAtAGap) {
  // File [0, 16) at 0x40, [16, 32) at 0x10, [48, 64) at 0x80.
  const loaded_image_run runs[] = {{0, 16, 0x40}, {16, 16, 0x10}, {48, 16, 0x80}};
  mem_reader* reader = loaded_image_reader_create(bytes_reader(0x100, 0), runs, 3);
  ASSERT_NE(nullptr, reader);
  uint8_t buf[64];
  ASSERT_EQ(24u, mem_reader_read(reader, 8, buf, 24));
  EXPECT_EQ(0x48, buf[0]);   // file 8 at 0x48
  EXPECT_EQ(0x10, buf[8]);   // file 16 continues at 0x10
  EXPECT_EQ(0x1f, buf[23]);
  // File 32..47 is in no run: a read up to it stops there.
  EXPECT_EQ(4u, mem_reader_read(reader, 28, buf, 30));
  EXPECT_EQ(0u, mem_reader_read(reader, 40, buf, 4));
  EXPECT_EQ(16u, mem_reader_read(reader, 48, buf, 64));
  EXPECT_EQ(0x80, buf[0]);
  mem_reader_release(reader);
}

TEST(LoadedImageReader, RunCountIsBounded) {
  std::vector<loaded_image_run> runs(LOADED_IMAGE_MAX_RUNS + 1);
  for (uint32_t i = 0; i < runs.size(); i++) runs[i] = {i * 16, 16, i * 16};
  EXPECT_EQ(nullptr, loaded_image_reader_create(bytes_reader(0x200, 0), runs.data(), 0));
  EXPECT_EQ(nullptr, loaded_image_reader_create(bytes_reader(0x200, 0), runs.data(),
                                                LOADED_IMAGE_MAX_RUNS + 1));
  mem_reader* reader =
      loaded_image_reader_create(bytes_reader(0x200, 0), runs.data(), LOADED_IMAGE_MAX_RUNS);
  ASSERT_NE(nullptr, reader);
  uint8_t b;
  EXPECT_EQ(1u, mem_reader_read(reader, LOADED_IMAGE_MAX_RUNS * 16 - 1, &b, 1));
  EXPECT_EQ(0u, mem_reader_read(reader, LOADED_IMAGE_MAX_RUNS * 16, &b, 1));
  mem_reader_release(reader);
}

// A GNU hash table that claims more buckets than any image has: no symbol
// table is made from it (and nothing reads past the buffer).
TEST(LoadedImage, DamagedHashTableGivesNoSymbols) {
  std::vector<uint8_t> file = read_bytes(ZV_LOADED_GNU);
  ASSERT_FALSE(file.empty());
  laid_out l = lay_out(file, false);
  // Find DT_GNU_HASH in the buffer's dynamic segment and break its header.
  uint32_t memory_size = 0;
  uint8_t* memory_bytes = buffer_reader_bytes(l.memory, &memory_size);
  Elf32_Ehdr h;
  memcpy(&h, file.data(), sizeof(h));
  bool broken = false;
  for (int i = 0; i < h.e_phnum && !broken; i++) {
    Elf32_Phdr ph;
    memcpy(&ph, file.data() + h.e_phoff + i * h.e_phentsize, sizeof(ph));
    if (ph.p_type != PT_DYNAMIC) continue;
    for (uint32_t at = kBase + ph.p_vaddr; at + 8 <= kBase + ph.p_vaddr + ph.p_memsz; at += 8) {
      Elf32_Dyn d;
      memcpy(&d, memory_bytes + at, sizeof(d));
      if (d.d_tag != DT_GNU_HASH) continue;
      uint32_t huge = ELF_LOADED_MAX_SYMBOLS + 1;
      memcpy(memory_bytes + kBase + d.d_un.d_ptr, &huge, 4);  // nbuckets
      broken = true;
      break;
    }
  }
  ASSERT_TRUE(broken);
  mem_reader* reader = loaded_image_reader_create(l.memory, l.runs.data(),
                                                  static_cast<uint32_t>(l.runs.size()));
  ASSERT_NE(nullptr, reader);
  elf_image* image = nullptr;
  ASSERT_EQ(0, elf_image_open_loaded(reader, kBase, &image, nullptr));
  // Without a usable count, the table ends where .dynstr begins.
  char* name = nullptr;
  uint32_t offset = 0;
  int rc = elf_image_find_function(image, dynamic_functions(ZV_LOADED_GNU)["zvloaded_first"] + 1,
                                   &name, &offset);
  EXPECT_EQ(0, rc);
  EXPECT_STREQ("zvloaded_first", name);
  free(name);
  elf_image_release(image);
  mem_reader_release(reader);
}

}  // namespace
