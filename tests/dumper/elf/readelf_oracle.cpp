/*
 * Turns the text that readelf prints about an ELF file into plain values: sections, segments, FDE
 * ranges, symbols, soname and build id. Each parser runs one readelf command on the quoted path,
 * goes through the output line by line and picks fields by their position or by a fixed label,
 * passing over lines that do not fit. The calls share no state and each runs readelf anew. Output
 * with no matching line gives an empty vector or string, not an error.
 */
#include "readelf_oracle.h"
#include "test_files.h"
#include "run_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// Reads up to the first character that is no digit of the base, and gives 0 if there is none. Base
// 16 takes numbers with or without "0x"; base 0 lets the prefix decide.
uint64_t num(const std::string& text, int base) {
  return strtoull(text.c_str(), nullptr, base);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

std::string oracle_run(const std::string& command) { return run_shell(command); }

std::vector<oracle_section> oracle_sections(const std::string& path) {
  std::vector<oracle_section> out;
  for (const std::string& line : lines_of(oracle_run("readelf -SW " + quoted(path)))) {
    // The index is cut out by its brackets because readelf pads it: "[ 1]" would split into two
    // words and "[10]" into one, shifting every later field.
    size_t open = line.find('[');
    size_t close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string index = line.substr(open + 1, close - open - 1);
    // Drops the "[Nr]" heading and the null section 0.
    if (index.find_first_not_of(" 0123456789") != std::string::npos || num(index, 10) == 0) continue;
    std::vector<std::string> f = split(line.substr(close + 1));
    if (f.size() < 5) continue;
    // Name, type, address, file offset and size.
    out.push_back({f[0], f[1], num(f[2], 16), num(f[3], 16), num(f[4], 16)});
  }
  return out;
}

// The result points into the caller's vector, so it lasts only as long as that vector is left
// unchanged. The first of several equal names wins; null means none.
const oracle_section* oracle_find_section(const std::vector<oracle_section>& sections,
                                          const std::string& name) {
  for (const oracle_section& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::vector<oracle_segment> oracle_segments(const std::string& path) {
  std::vector<oracle_segment> out;
  for (const std::string& line : lines_of(oracle_run("readelf -lW " + quoted(path)))) {
    std::vector<std::string> f = split(line);
    if (f.size() < 8 || f[1].compare(0, 2, "0x") != 0 || f[2].compare(0, 2, "0x") != 0) continue;
    std::string flags;
    // Flags may be several words, as in "R E", so everything from the seventh word up to the last,
    // the alignment, is joined again. The physical address, f[3], is left out.
    for (size_t i = 6; i + 1 < f.size(); ++i) flags += (flags.empty() ? "" : " ") + f[i];
    out.push_back({f[0], num(f[1], 16), num(f[2], 16), num(f[4], 16), num(f[5], 16), flags});
  }
  return out;
}

std::vector<oracle_fde> oracle_fdes(const std::string& path, const std::string& section) {
  std::vector<oracle_fde> out;
  bool in_section = false;
  for (const std::string& line : lines_of(oracle_run("readelf --debug-dump=frames " + quoted(path)))) {
    if (line.compare(0, 12, "Contents of ") == 0) {
      // The words around the name make the match exact: ".eh_frame" does not match "the
      // .eh_frame_hdr section".
      in_section = line.find("the " + section + " section") != std::string::npos;
      continue;
    }
    if (!in_section || line.find(" FDE ") == std::string::npos) continue;
    size_t pc = line.find("pc=");
    size_t dots = line.find("..", pc);
    if (pc == std::string::npos || dots == std::string::npos) continue;
    // In "00000018 ... FDE cie=00000000 pc=00001000..00001020" this takes 0x18, 0x1000 and 0x1020.
    out.push_back({num(split(line)[0], 16), num(line.substr(pc + 3, dots - pc - 3), 16),
                   num(line.substr(dots + 2), 16)});
  }
  return out;
}

std::vector<oracle_symbol> oracle_symbols(const std::string& path) {
  std::vector<oracle_symbol> out;
  std::string table;
  for (const std::string& line : lines_of(oracle_run("readelf -sW " + quoted(path)))) {
    if (line.compare(0, 14, "Symbol table '") == 0) {
      table = line.substr(14, line.find('\'', 14) - 14);
      continue;
    }
    std::vector<std::string> f = split(line);
    // Num: Value Size Type Bind Vis Ndx Name
    if (f.size() < 8 || f[0].empty() || f[0].back() != ':') continue;
    std::string name = f[7];
    // Cuts the symbol version: "memcpy@@GLIBC_2.14" becomes "memcpy".
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    // The value is hex without a prefix, but the size is decimal or, when large, hex with "0x",
    // hence base 0.
    out.push_back({table, name, f[3], num(f[1], 16), num(f[2], 0), f[6] != "UND"});
  }
  return out;
}

std::string oracle_soname(const std::string& path) {
  for (const std::string& line : lines_of(oracle_run("readelf -d " + quoted(path)))) {
    size_t at = line.find("Library soname: [");
    if (at != std::string::npos) {
      // 17 is the length of the label including its "[".
      size_t start = at + 17;
      return line.substr(start, line.rfind(']') - start);
    }
  }
  return "";
}

std::string oracle_build_id(const std::string& path) {
  for (const std::string& line : lines_of(oracle_run("readelf -n " + quoted(path)))) {
    size_t at = line.find("Build ID: ");
    if (at != std::string::npos) return split(line.substr(at + 10))[0];
  }
  return "";
}

std::vector<std::string> oracle_files() {
  std::vector<std::string> files = {ZV_FIXTURE_EH, ZV_FIXTURE_EH_NOHDR, ZV_FIXTURE_DEBUG_FRAME,
                                    ZV_FIXTURE_BIASED, ZV_FIXTURE_STRIPPED};
#if defined(__aarch64__)
  // Debian's cross libraries, which the arm64 tests run with.
  const char* system[] = {"/usr/aarch64-linux-gnu/lib/libc.so.6",
                          "/usr/aarch64-linux-gnu/lib/libstdc++.so.6"};
#elif UINTPTR_MAX > 0xFFFFFFFFu
  const char* system[] = {"/usr/lib/x86_64-linux-gnu/libc.so.6",
                          "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"};
#else
  const char* system[] = {"/lib/i386-linux-gnu/libc.so.6"};
#endif
  for (const char* path : system) {
    // A system library that is absent is left out, so the list still holds the fixtures.
    if (access(path, R_OK) == 0) files.push_back(path);
  }
  return files;
}
