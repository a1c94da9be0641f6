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
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
};

struct oracle_segment {
  std::string type;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
  uint64_t memsz;
  std::string flags;  // "R E", "RW", ...
};

struct oracle_fde {
  uint64_t entry_offset;  // offset of the FDE in its section
  uint64_t pc_begin;
  uint64_t pc_end;
};

struct oracle_symbol {
  std::string table;  // ".dynsym", ".symtab"
  std::string name;   // without the version suffix
  std::string type;   // FUNC, OBJECT, ...
  uint64_t value;
  uint64_t size;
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

// The files every oracle test covers: the fixture libraries of this tree
// and the machine's C library of the build's class (i386's libc in the i386
// build; x86_64's libc and libstdc++ in the x86_64 build; Debian's arm64
// cross libc and libstdc++ in the arm64 build).
std::vector<std::string> oracle_files();

#endif
