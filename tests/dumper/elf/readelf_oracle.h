// What binutils' readelf says about a file: the oracle that the ELF and
// call-frame readers are checked against. Each call runs readelf once and
// parses its text.
#ifndef ZV_TESTS_ELF_READELF_ORACLE_H
#define ZV_TESTS_ELF_READELF_ORACLE_H

#include <stdint.h>

#include <string>
#include <vector>

struct oracle_section {
  std::string name;
  std::string type;
  uint32_t addr;
  uint32_t offset;
  uint32_t size;
};

struct oracle_segment {
  std::string type;
  uint32_t offset;
  uint32_t vaddr;
  uint32_t filesz;
  uint32_t memsz;
  std::string flags;  // "R E", "RW", ...
};

struct oracle_fde {
  uint32_t entry_offset;  // offset of the FDE in its section
  uint32_t pc_begin;
  uint32_t pc_end;
};

struct oracle_symbol {
  std::string table;  // ".dynsym", ".symtab"
  std::string name;   // without the version suffix
  std::string type;   // FUNC, OBJECT, ...
  uint32_t value;
  uint32_t size;
  bool defined;  // Ndx is not UND
};

// Output of a shell command (standard output only).
std::string oracle_run(const std::string& command);

std::vector<oracle_section> oracle_sections(const std::string& path);
const oracle_section* oracle_find_section(const std::vector<oracle_section>& sections,
                                          const std::string& name);
std::vector<oracle_segment> oracle_segments(const std::string& path);
// The FDEs readelf --debug-dump=frames lists in section `section`.
std::vector<oracle_fde> oracle_fdes(const std::string& path, const std::string& section);
std::vector<oracle_symbol> oracle_symbols(const std::string& path);
// "Library soname: [x]" of readelf -d, or "".
std::string oracle_soname(const std::string& path);
// The hex "Build ID:" of readelf -n, or "".
std::string oracle_build_id(const std::string& path);

// The files every oracle test covers: the machine's i386 libc and the
// fixture libraries of this tree.
std::vector<std::string> oracle_files();

#endif
