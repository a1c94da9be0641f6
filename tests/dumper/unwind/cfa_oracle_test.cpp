// The CFA interpreter against readelf's interpretation of the call-frame
// programs of real libraries of the build's class (the machine's libc and
// this tree's fixtures): for every row that `readelf --debug-dump=frames-interp`
// prints, the row our interpreter computes at that location must have the
// same CFA and the same rule for every register column.
#include <fcntl.h>
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dumper/elf/elf_image.h"
#include "dumper/cfi/cfi_index.h"
#include "dumper/unwind/dwarf_cfa.h"
#include "readelf_oracle.h"

namespace {

struct OpenImage {
  explicit OpenImage(const std::string& path) {
    if (file_reader_open(path.c_str(), &reader) != 0) return;
    if (file_reader_map(reader, 0xFFFFFFFFu, 0) != 0) return;
    rc = elf_image_open(reader, &image, nullptr);
  }
  ~OpenImage() {
    elf_image_release(image);
    mem_reader_release(reader);
  }
  mem_reader* reader = nullptr;
  elf_image* image = nullptr;
  int rc = -1;
};

// readelf's register names for the build's machine, by DWARF number (it
// writes the rest as "rN"); "ra" is the CIE's return-address column.
#if defined(__aarch64__)
const char* const kRegisterNames[] = {
    "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10",
    "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21",
    "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30", "sp"};
#elif TARGET_ADDR_BITS == 64
const char* const kRegisterNames[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi",
                                      "rbp", "rsp", "r8",  "r9",  "r10", "r11",
                                      "r12", "r13", "r14", "r15", "rip"};
#else
const char* const kRegisterNames[] = {"eax", "ecx", "edx", "ebx", "esp",
                                      "ebp", "esi", "edi", "eip", "eflags"};
#endif

int register_number(const std::string& name, uint32_t ra) {
  if (name == "ra") return static_cast<int>(ra);
  for (size_t i = 0; i < sizeof(kRegisterNames) / sizeof(kRegisterNames[0]); ++i) {
    if (name == kRegisterNames[i]) return static_cast<int>(i);
  }
  if (name.size() > 1 && name[0] == 'r' && isdigit(static_cast<unsigned char>(name[1]))) {
    return atoi(name.c_str() + 1);
  }
  return -1;
}

// Our rule in readelf's notation. readelf shows registers an FDE mentions
// somewhere but that have no rule yet as "u", so RULE_SAME reads "u" too
// unless it was set explicitly (readelf: "s"); the caller accepts either.
std::string rule_text(const reg_rule& rule) {
  char buf[32];
  int32_t v = static_cast<int32_t>(rule.value);
  switch (rule.kind) {
    case RULE_SAME: return "s|u";
    case RULE_UNDEFINED: return "u";
    case RULE_OFFSET: snprintf(buf, sizeof(buf), "c%+d", v); return buf;
    case RULE_VAL_OFFSET: snprintf(buf, sizeof(buf), "v%+d", v); return buf;
    case RULE_REGISTER: return "reg" + std::to_string(rule.value);
    case RULE_EXPRESSION: return "exp";
    case RULE_VAL_EXPRESSION: return "vexp";
  }
  return "?";
}

std::string cell_text(const std::string& cell, uint32_t ra) {
  if (cell == "u" || cell == "s") return cell;
  if (cell == "exp" || cell == "vexp" || cell[0] == 'c' || cell[0] == 'v') return cell;
  int reg = register_number(cell, ra);
  return reg < 0 ? cell : "reg" + std::to_string(reg);
}

std::string cfa_text(const reg_rule& cfa) {
  if (cfa.kind == CFA_RULE_EXPRESSION) return "exp";
  if (cfa.kind != CFA_RULE_REGISTER) return "none";
  return "reg" + std::to_string(cfa.value) + "," + std::to_string(static_cast<int32_t>(cfa.extra));
}

// "esp+4" -> "reg4,4".
std::string cfa_cell_text(const std::string& cell, uint32_t ra) {
  if (cell == "exp") return cell;
  size_t sign = cell.find_last_of("+-");
  if (sign == std::string::npos || sign == 0) return "unparsed " + cell;
  int reg = register_number(cell.substr(0, sign), ra);
  return "reg" + std::to_string(reg) + "," + std::to_string(atoi(cell.c_str() + sign));
}

struct Counts {
  size_t rows = 0;
  size_t fdes = 0;
};

// Walks readelf's listing of `section` and checks every row through `index`.
void check_section(const std::string& path, const std::string& listing, const std::string& section,
                   cfi_index* index, Counts* counts) {
  std::istringstream in(listing);
  std::string line;
  bool in_section = false;
  std::vector<std::string> columns;
  target_addr pc_begin = 0;
  target_addr pc_end = 0;
  bool in_fde = false;
  while (std::getline(in, line)) {
    if (line.rfind("Contents of the ", 0) == 0) {
      in_section = line.find(" " + section + " section") != std::string::npos;
      in_fde = false;
      continue;
    }
    if (!in_section) continue;
    if (line.find(" FDE cie=") != std::string::npos) {
      size_t pc = line.find("pc=");
      char* end = nullptr;
      pc_begin = static_cast<target_addr>(strtoull(line.c_str() + pc + 3, &end, 16));
      pc_end = static_cast<target_addr>(strtoull(end + 2, nullptr, 16));
      in_fde = true;
      columns.clear();
      counts->fdes++;
      continue;
    }
    if (line.find(" CIE ") != std::string::npos || line.empty()) {
      if (line.find(" CIE ") != std::string::npos) in_fde = false;
      continue;
    }
    if (!in_fde) continue;
    if (line.find("ZERO terminator") != std::string::npos) {
      in_fde = false;
      continue;
    }
    // readelf names some registers "r1 (ecx)"; keep "r1" as one cell.
    for (size_t at; (at = line.find(" (")) != std::string::npos;) {
      size_t close = line.find(')', at);
      if (close == std::string::npos) break;
      line.erase(at, close + 1 - at);
    }
    std::istringstream words(line);
    std::vector<std::string> cells;
    std::string w;
    while (words >> w) cells.push_back(w);
    if (cells.size() >= 2 && cells[0] == "LOC") {
      columns.assign(cells.begin() + 2, cells.end());
      continue;
    }
    if (cells.size() != columns.size() + 2) {
      ADD_FAILURE() << path << ": unexpected row: " << line;
      continue;
    }
    target_addr loc = static_cast<target_addr>(strtoull(cells[0].c_str(), nullptr, 16));
    // Programs may advance to or past their FDE's end; such rows hold for
    // no pc of the FDE.
    if (loc >= pc_end) continue;
    fde_record* fde;
    if (cfi_search_fde(index, loc, &fde) != 0) {
      ADD_FAILURE() << path << " " << section << ": no FDE at " << std::hex << loc;
      continue;
    }
    if (fde->pc_begin != pc_begin) {  // overlapping FDEs: the search found another
      fde_record_release(fde);
      continue;
    }
    uint32_t ra = static_cast<uint32_t>(fde->cie->ra_register);
    cfa_row row;
    int rc = cfa_program_run(index, fde, loc, &row);
    fde_record_release(fde);
    EXPECT_EQ(rc, 0) << path << " " << section << " at " << std::hex << loc;
    if (rc != 0) continue;
    counts->rows++;
    std::string where = path + " " + section + " at " + cells[0];
    EXPECT_EQ(cfa_text(row.cfa), cfa_cell_text(cells[1], ra)) << where;
    for (size_t c = 0; c < columns.size(); ++c) {
      int reg = register_number(columns[c], ra);
      if (reg < 0) continue;
      std::string ours = rule_text(*rule_row_get(&row, static_cast<uint32_t>(reg)));
      std::string theirs = cell_text(cells[c + 2], ra);
      if (ours == "s|u" && (theirs == "s" || theirs == "u")) continue;
      EXPECT_EQ(ours, theirs) << where << " column " << columns[c];
    }
    rule_row_release(&row);
  }
}

class CfaOracle : public ::testing::TestWithParam<std::string> {};

TEST_P(CfaOracle, EveryRowMatchesReadelf) {
  const std::string& path = GetParam();
  OpenImage file(path);
  ASSERT_EQ(file.rc, 0) << path;
  std::string listing = oracle_run("readelf --debug-dump=frames-interp '" + path + "' 2>/dev/null");
  ASSERT_FALSE(listing.empty());
  Counts counts;
  if (file.image->eh_frame_cfi != nullptr) {
    check_section(path, listing, ".eh_frame", file.image->eh_frame_cfi, &counts);
  }
  if (file.image->debug_frame_cfi != nullptr) {
    check_section(path, listing, ".debug_frame", file.image->debug_frame_cfi, &counts);
  }
  EXPECT_GT(counts.rows, 0u) << path;
  EXPECT_GT(counts.fdes, 0u) << path;
}

std::string param_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(info.param.find_last_of('/') + 1);
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, CfaOracle, ::testing::ValuesIn(oracle_files()), param_name);

}  // namespace
