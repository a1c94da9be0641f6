// The ELF reader on real libraries of the build's class (this tree's
// fixtures and the machine's C library of that class): cut short at every
// length, every question stays inside the bytes left; and the sorted symbol
// index answers every symbol edge as the plain scan does.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/elf/elf_class.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_soname.h"
#include "dumper/elf/elf_symbols.h"
#include "dumper/memory/mem_reader.h"
#include "readelf_oracle.h"

namespace {

std::vector<uint8_t> file_bytes(const char* path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// A real library cut at every length (densely in the headers, sparsely
// after): opening and every question must stay inside the bytes left.
TEST(ElfImage, TruncatedLibrariesStayInBounds) {
  for (const char* path : {ZV_FIXTURE_EH, ZV_FIXTURE_DEBUG_FRAME}) {
    std::vector<uint8_t> whole = file_bytes(path);
    ASSERT_GT(whole.size(), 4096u) << path;
    for (size_t len = 0; len <= whole.size(); len += len < 512 ? 1 : 97) {
      // Exactly the bytes left, so that the sanitizer build sees a read past them.
      uint8_t* copy = static_cast<uint8_t*>(malloc(len + 1));
      if (len != 0) memcpy(copy, whole.data(), len);
      mem_reader* reader = buffer_reader_create(copy, static_cast<uint32_t>(len));
      ASSERT_NE(reader, nullptr);
      elf_image* image = nullptr;
      target_addr bias = 0;
      int rc = elf_image_open(reader, &image, &bias);
      if (rc != 0) {
        EXPECT_EQ(rc, ZV_ERR_NOT_ELF) << len;
        EXPECT_EQ(image, nullptr);
        mem_reader_release(reader);
        continue;
      }
      elf_image_soname(image);
      for (target_addr pc : {0x0u, 0x1000u, 0x1100u, 0x1200u}) {
        char* name = nullptr;
        target_addr offset = 0;
        if (elf_image_find_function(image, pc, &name, &offset) == 0) free(name);
        for (cfi_index* index : {image->eh_frame_cfi, image->debug_frame_cfi}) {
          if (index == nullptr) continue;
          fde_record* fde;
          if (cfi_search_fde(index, pc, &fde) == 0) fde_record_release(fde);
        }
      }
      elf_image_release(image);
      mem_reader_release(reader);
    }
  }
}

// "name+offset", or the code.
std::string answer(int (*find)(const elf_image*, target_addr, char**, target_addr*),
                   const elf_image* image, target_addr pc) {
  char* name = nullptr;
  target_addr offset = 0;
  int rc = find(image, pc, &name, &offset);
  std::string out = rc == 0 ? std::string(name) + "+" + std::to_string(offset)
                            : "code " + std::to_string(rc) + (name != nullptr ? " with a name" : "");
  free(name);
  return out;
}

// A real library read from its file, with every symbol edge checked.
void check_library(const std::string& path) {
  SCOPED_TRACE(path);
  mem_reader* reader = nullptr;
  ASSERT_EQ(0, file_reader_open(path.c_str(), &reader));
  ASSERT_EQ(0, file_reader_map(reader, 0xFFFFFFFFu, 0));
  elf_image* image = nullptr;
  ASSERT_EQ(0, elf_image_open(reader, &image, nullptr));
  std::set<target_addr> pcs;
  size_t symbols = 0;
  for (const elf_symbol_table* t = image->symbol_tables.first; t != nullptr; t = t->next) {
    for (uint64_t at = t->symbols_offset; at + sizeof(elf_class::Sym) <= t->symbols_end;
         at += t->entry_size) {
      elf_class::Sym s;
      ASSERT_EQ(sizeof(s), mem_reader_read(reader, static_cast<target_addr>(at), &s, sizeof(s)));
      if (elf_symbol_type(s.st_info) != STT_FUNC) continue;
      symbols++;
      for (target_addr base : {static_cast<target_addr>(s.st_value),
                               static_cast<target_addr>(s.st_value + s.st_size)}) {
        for (target_addr d : {~target_addr{0}, target_addr{0}, target_addr{1}}) pcs.insert(base + d);
      }
    }
  }
  EXPECT_GT(symbols, 10u);
  for (target_addr pc : pcs) {
    ASSERT_EQ(answer(elf_image_find_function_linear, image, pc),
              answer(elf_image_find_function, image, pc))
        << "pc 0x" << std::hex << pc;
  }
  elf_image_release(image);
  mem_reader_release(reader);
}

TEST(ElfSymbolIndex, RealLibrariesAnswerAsTheScan) {
#if TARGET_ADDR_BITS == 64
  const char* const system[] = {"/usr/lib/x86_64-linux-gnu/libc.so.6",
                                "/usr/lib/x86_64-linux-gnu/libm.so.6",
                                "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"};
#else
  const char* const system[] = {"/usr/lib/i386-linux-gnu/libc.so.6",
                                "/usr/lib/i386-linux-gnu/libm.so.6"};
#endif
  for (const char* path : {ZV_FIXTURE_EH, ZV_FIXTURE_DEBUG_FRAME, ZV_FIXTURE_BIASED}) {
    check_library(path);
  }
  for (const char* path : system) {
    if (access(path, R_OK) != 0) continue;
    check_library(path);
  }
}

}  // namespace
