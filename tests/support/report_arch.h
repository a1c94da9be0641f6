// What of a tombstone depends on the architecture of this build, as the
// report's readers expect it: the width of words and addresses, the rows of
// the crashed thread's registers, the registers memory is shown near and
// the order of those blocks. One table per architecture, written from the
// report's format, not from the dumper's tables, so that a test reading a
// real report with these checks the dumper against them.
#ifndef ZV_TESTS_SUPPORT_REPORT_ARCH_H
#define ZV_TESTS_SUPPORT_REPORT_ARCH_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

struct report_arch {
  size_t word_bytes;   // of a stack word, a memory-near word, an address
  size_t word_digits;  // hex digits every address and word is printed with
  size_t name_width;   // register names are padded to this
  std::vector<std::vector<std::string>> rows;  // the registers block, row by row
  std::vector<std::string> near;               // "memory near REG:" in this order
  std::string pc_register;
  std::string sp_register;
  uint64_t user_end;   // the end of user space: no memory-near window reaches it
  // The register the example app's "edge" scenario aims 16 bytes before an
  // unmapped page.
  std::string edge_register;
};

// This build's table.
const report_arch& this_report_arch();

// "[0-9a-f]{N}" for one address or word.
std::string hex_word_pattern();
// A word that could not be read: N dashes.
std::string word_dashes();

// How a registers block starts, in the crashed thread's block and in every
// other thread's: "    NAME " with the first register's name padded.
std::string first_register_line();

// The registers block as a regular expression, each value a hex word, each
// line ending in "\n".
std::string register_block_pattern();

// The registers of the first block of the tombstone (the crashed thread's,
// the lines after its "signal" line); empty when there is none.
std::map<std::string, uint64_t> crashed_registers(const std::string& tombstone);

// Where the 256-byte memory window near a register with this value starts:
// the value rounded down to a word, 32 bytes before it once that stays at
// or above 0x1000, and 0 (no block) when the window would start below
// 0x1000 or reach the end of user space.
uint64_t memory_near_start(uint64_t value);

#endif
