// Every FDE that readelf lists, found through every index kind the file
// offers, on real i386 libraries: the machine's libc and this tree's
// fixtures. Indexes are made from readelf's own section and segment
// tables, so the ELF reader is not involved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dumper/cfi/cfi_index.h"
#include "readelf_oracle.h"

namespace {

struct OpenFile {
  explicit OpenFile(const std::string& path) {
    if (file_reader_open(path.c_str(), &reader) != 0) return;
    ok = file_reader_map(reader, 0xFFFFFFFFu, 0) == 0;
  }
  ~OpenFile() {
    mem_reader_release(reader);
  }
  mem_reader* reader = nullptr;
  bool ok = false;
};

uint32_t load_bias(const std::vector<oracle_segment>& segments) {
  for (const oracle_segment& s : segments) {
    if (s.type == "LOAD" && s.flags.find('E') != std::string::npos) {
      return s.vaddr > s.offset ? s.vaddr - s.offset : 0;
    }
  }
  return 0;
}

// Checks every FDE against one index; returns how many were checked.
size_t check_fdes(cfi_index* index, const std::vector<oracle_fde>& fdes, const char* kind,
                  const std::string& path) {
  size_t checked = 0;
  for (const oracle_fde& expected : fdes) {
    if (expected.pc_end <= expected.pc_begin) continue;  // covers nothing
    for (uint32_t pc : {expected.pc_begin, expected.pc_end - 1}) {
      fde_record* fde;
      EXPECT_EQ(cfi_search_fde(index, pc, &fde), 0) << path << " " << kind << " pc " << std::hex << pc;
      if (fde == nullptr) continue;
      EXPECT_EQ(fde->pc_begin, expected.pc_begin) << path << " " << kind << " pc " << std::hex << pc;
      EXPECT_EQ(fde->pc_end, expected.pc_end) << path << " " << kind << " pc " << std::hex << pc;
      fde_record_release(fde);
    }
    fde_record* past;
    if (cfi_search_fde(index, expected.pc_end, &past) == 0) {
      EXPECT_NE(past->pc_begin, expected.pc_begin) << path << " " << kind << " past " << std::hex
                                                   << expected.pc_end;
      EXPECT_GE(past->pc_begin, expected.pc_end) << path << " " << kind;
      fde_record_release(past);
    }
    ++checked;
  }
  return checked;
}

class CfiOracle : public ::testing::TestWithParam<std::string> {};

TEST_P(CfiOracle, EveryFdeIsFoundThroughEveryIndex) {
  const std::string& path = GetParam();
  OpenFile file(path);
  ASSERT_TRUE(file.ok) << path;
  std::vector<oracle_section> sections = oracle_sections(path);
  std::vector<oracle_segment> segments = oracle_segments(path);
  ASSERT_FALSE(sections.empty()) << path;
  size_t kinds = 0;

  const oracle_section* eh = oracle_find_section(sections, ".eh_frame");
  std::vector<oracle_fde> eh_fdes = oracle_fdes(path, ".eh_frame");
  if (eh != nullptr && eh->size > 4) {
    ASSERT_FALSE(eh_fdes.empty()) << path;
    cfi_index* linear = cfi_index_create(file.reader, eh->addr - eh->offset, 0, eh->offset,
                                         eh->size, CFI_KIND_EH_FRAME);
    ASSERT_NE(linear, nullptr);
    EXPECT_EQ(check_fdes(linear, eh_fdes, "eh_frame", path), eh_fdes.size());
    cfi_index_release(linear);
    ++kinds;
    for (const oracle_segment& s : segments) {
      if (s.type != "GNU_EH_FRAME") continue;
      cfi_index* table = cfi_index_create(file.reader, eh->addr - eh->offset, s.vaddr - s.offset,
                                          s.offset, s.memsz, CFI_KIND_EH_FRAME_HDR);
      ASSERT_NE(table, nullptr) << path;
      EXPECT_EQ(table->fde_count, eh_fdes.size()) << path;
      EXPECT_EQ(check_fdes(table, eh_fdes, "eh_frame_hdr", path), eh_fdes.size());
      cfi_index_release(table);
      ++kinds;
    }
  }

  const oracle_section* debug = oracle_find_section(sections, ".debug_frame");
  if (debug != nullptr) {
    std::vector<oracle_fde> debug_fdes = oracle_fdes(path, ".debug_frame");
    ASSERT_FALSE(debug_fdes.empty()) << path;
    cfi_index* index = cfi_index_create(file.reader, load_bias(segments), 0, debug->offset,
                                        debug->size, CFI_KIND_DEBUG_FRAME);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(check_fdes(index, debug_fdes, "debug_frame", path), debug_fdes.size());
    cfi_index_release(index);
    ++kinds;
  }
  EXPECT_GT(kinds, 0u) << path;
}

INSTANTIATE_TEST_SUITE_P(Files, CfiOracle, ::testing::ValuesIn(oracle_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(info.param.rfind('/') + 1);
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
