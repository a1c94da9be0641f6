/*
 * Supplies the register layout, word width and address limits expected in a tombstone, and builds
 * on them the patterns and readers that tests apply to a report. The preprocessor picks one table
 * at compile time. The other functions reach it through this_report_arch, directly or by way of
 * hex_word_pattern, so the patterns, the register reader and the window calculation agree on the
 * same widths.
 */
#include "report_arch.h"

#include <regex>

#include "test_files.h"

namespace {

const report_arch& build_table() {
#if defined(__x86_64__)
  static const report_arch table = {
      8,
      16,
      3,
      {{"rax", "rbx", "rcx", "rdx"},
       {"rsi", "rdi"},
       {"r8", "r9", "r10", "r11"},
       {"r12", "r13", "r14", "r15"},
       {"rip", "rbp", "rsp"}},
      {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
       "r15", "rip", "rbp", "rsp"},
      "rip",
      "rsp",
      // 4-level paging.
      uint64_t{1} << 47,
      "rsi",
  };
#elif defined(__aarch64__)
  static const report_arch table = {
      8,
      16,
      4,
      {{"x0", "x1", "x2", "x3"},
       {"x4", "x5", "x6", "x7"},
       {"x8", "x9", "x10", "x11"},
       {"x12", "x13", "x14", "x15"},
       {"x16", "x17", "x18", "x19"},
       {"x20", "x21", "x22", "x23"},
       {"x24", "x25", "x26", "x27"},
       {"x28", "x29", "x30"},
       {"sp", "pc", "pstate"}},
      {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10",
       "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21",
       "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30", "sp",  "pc"},
      "pc",
      "sp",
      uint64_t{1} << 48,
      "x1",
  };
#else
  static const report_arch table = {
      4,
      8,
      3,
      {{"eax", "ebx", "ecx", "edx"}, {"edi", "esi"}, {"ebp", "esp", "eip"}},
      {"eax", "ebx", "ecx", "edx", "edi", "esi", "ebp", "esp", "eip"},
      "eip",
      "esp",
      // The i386 report has never shown a window that starts in the last
      // 64 KiB of the 32-bit space; a stack placed that high is common
      // enough (about one run in a hundred here) to matter.
      uint64_t{0xFFFF0000},
      "esi",
  };
#endif
  return table;
}

}  // namespace

const report_arch& this_report_arch() { return build_table(); }

std::string hex_word_pattern() {
  return "[0-9a-f]{" + std::to_string(this_report_arch().word_digits) + "}";
}

std::string word_dashes() { return std::string(this_report_arch().word_digits, '-'); }

std::string first_register_line() {
  const report_arch& arch = this_report_arch();
  std::string name = arch.rows[0][0];
  if (name.size() < arch.name_width) name.resize(arch.name_width, ' ');
  return "    " + name + " ";
}

std::string register_block_pattern() {
  const report_arch& arch = this_report_arch();
  std::string out;
  for (const std::vector<std::string>& row : arch.rows) {
    out += "   ";
    for (const std::string& name : row) {
      std::string padded = name;
      if (padded.size() < arch.name_width) padded.resize(arch.name_width, ' ');
      // The indent already ends in a space, so the first name gets one more, four in all. After a
      // value the pattern ends in "}", so each later name gets two. An i386 row thus begins "
      // eax [0-9a-f]{8}  ebx ".
      out += (out.back() == ' ' ? " " : "  ") + padded + " " + hex_word_pattern();
    }
    out += "\n";
  }
  return out;
}

std::map<std::string, uint64_t> crashed_registers(const std::string& tombstone) {
  std::map<std::string, uint64_t> regs;
  std::vector<std::string> lines = lines_of(tombstone);
  size_t i = 0;
  while (i < lines.size() && lines[i].compare(0, 7, "signal ") != 0) i++;
  std::regex pair("([a-z][a-z0-9]*) +(" + hex_word_pattern() + ")");
  // Starts past the signal line and stops at the first empty line, so that registers of later
  // threads cannot overwrite these. Without a signal line, i is already lines.size() and the body
  // never runs.
  for (i++; i < lines.size() && !lines[i].empty(); i++) {
    const std::string& l = lines[i];
    for (std::sregex_iterator it(l.begin(), l.end(), pair), e; it != e; ++it) {
      regs[(*it)[1]] = std::stoull((*it)[2], nullptr, 16);
    }
  }
  return regs;
}

uint64_t memory_near_start(uint64_t value) {
  const report_arch& arch = this_report_arch();
  uint64_t start = value & ~static_cast<uint64_t>(arch.word_bytes - 1);
  // 0x1020 is 0x1000 plus the 32 bytes, so the step back never lands below 0x1000. With 8-byte
  // words, 0x1025 rounds to 0x1020 and starts at 0x1000, while 0x101f rounds to 0x1018 and stays
  // there.
  if (start >= 0x1020) start -= 32;
  // A start of exactly user_end - 256 is still accepted: the window's last byte is then user_end -
  // 1.
  if (start < 0x1000 || start > arch.user_end - 256) return 0;
  return start;
}
