// Checks a "memory map:" section against the kernel's /proc/PID/maps text
// of the same moment: every line in order with its range, permissions,
// offset and size, the path or ">" for a run of one file, the load bias
// (checked against readelf) where one is shown, and the total.
#ifndef ZV_TESTS_MEMORY_MAP_RECORD_MAPS_ORACLE_H
#define ZV_TESTS_MEMORY_MAP_RECORD_MAPS_ORACLE_H

#include <stdint.h>
#include <stdio.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dumper/memory/target_address.h"
#include "test_files.h"
#include "run_command.h"

// p_vaddr - p_offset of the first executable PT_LOAD, by readelf; 0 when
// not above.
inline unsigned long long readelf_load_bias(const std::string& path) {
  for (const std::string& line : lines_of(run_shell("readelf -lW '" + path + "' 2>/dev/null"))) {
    unsigned long long offset, vaddr;
    char flags[8] = {0};
    if (sscanf(line.c_str(), " LOAD 0x%llx 0x%llx 0x%*x 0x%*x 0x%*x %7[RWE ]", &offset, &vaddr,
                        flags) != 3) {
      continue;
    }
    if (std::string(flags).find('E') == std::string::npos) continue;
    return vaddr > offset ? vaddr - offset : 0;
  }
  return 0;
}

// section: from "memory map:\n" through the empty line after the total.
// Returns the number of lines that showed a load bias.
inline int expect_memory_map_matches(const std::string& section, const std::string& maps_text) {
  std::istringstream kernel(maps_text);
  std::istringstream ours(section);
  std::string line;
  std::getline(ours, line);
  EXPECT_EQ(line, "memory map:");
  std::string kernel_line;
  std::string previous_name;
  // Summed as the dumper sums it: in the build's address width.
  target_addr total = 0;
  int lines = 0;
  int biased = 0;
  while (std::getline(kernel, kernel_line)) {
    unsigned long long start, end, offset;
    char perms[5];
    int name_at = 0;
    if (sscanf(kernel_line.c_str(), "%llx-%llx %4s %llx %*x:%*x %*d%n", &start, &end, perms, &offset,
               &name_at) != 4) {
      ADD_FAILURE() << "kernel line " << kernel_line;
      return biased;
    }
    std::string name = kernel_line.substr(name_at);
    name.erase(0, name.find_first_not_of(' '));
    if (!std::getline(ours, line)) {
      ADD_FAILURE() << "no line for " << kernel_line;
      return biased;
    }
    unsigned long long our_start, our_end, our_offset, our_size;
    char our_perms[4];
    int our_name_at = 0;
    if (sscanf(line.c_str(), "    %llx-%llx %3c %llx %llx %n", &our_start, &our_end, our_perms,
               &our_offset, &our_size, &our_name_at) != 5) {
      ADD_FAILURE() << "line " << line;
      return biased;
    }
    EXPECT_EQ(our_start, start) << line;
    EXPECT_EQ(our_end, end) << line;
    EXPECT_EQ(std::string(our_perms, 3), std::string(perms, 3)) << line;
    EXPECT_EQ(our_offset, offset) << line;
    EXPECT_EQ(our_size, end - start) << line;

    std::string shown = line.substr(our_name_at);
    size_t bias_at = shown.find(" (load bias 0x");
    if (bias_at != std::string::npos) {
      // A shown bias names its file in full and is the image's own.
      unsigned long long bias = 0;
      sscanf(shown.c_str() + bias_at, " (load bias 0x%llx)", &bias);
      EXPECT_EQ(shown.substr(0, bias_at), name) << line;
      EXPECT_NE(bias, 0ull) << line;
      EXPECT_EQ(bias, readelf_load_bias(name)) << line;
      ++biased;
    } else {
      std::string expected = !name.empty() && name == previous_name ? std::string(">") : name;
      EXPECT_EQ(shown, expected) << line;
    }
    previous_name = name;
    total += static_cast<target_addr>(end - start);
    ++lines;
  }
  EXPECT_GT(lines, 3);
  std::getline(ours, line);
  char expected_total[64];
  snprintf(expected_total, sizeof(expected_total), "    TOTAL SIZE: 0x%llxK (%lluK)",
           static_cast<unsigned long long>(total >> 10), static_cast<unsigned long long>(total >> 10));
  EXPECT_EQ(line, expected_total);
  EXPECT_TRUE(std::getline(ours, line));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(std::getline(ours, line));
  return biased;
}

#endif
