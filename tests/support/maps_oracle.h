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

#include "test_files.h"
#include "run_command.h"

// p_vaddr - p_offset of the first executable PT_LOAD, by readelf; 0 when
// not above.
inline uint32_t readelf_load_bias(const std::string& path) {
  for (const std::string& line : lines_of(run_shell("readelf -lW '" + path + "' 2>/dev/null"))) {
    unsigned offset, vaddr;
    char flags[8] = {0};
    if (sscanf(line.c_str(), " LOAD 0x%x 0x%x 0x%*x 0x%*x 0x%*x %7[RWE ]", &offset, &vaddr,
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
  uint32_t total = 0;
  int lines = 0;
  int biased = 0;
  while (std::getline(kernel, kernel_line)) {
    unsigned start, end, offset;
    char perms[5];
    int name_at = 0;
    if (sscanf(kernel_line.c_str(), "%x-%x %4s %x %*x:%*x %*d%n", &start, &end, perms, &offset,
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
    unsigned our_start, our_end, our_offset, our_size;
    char our_perms[4];
    int our_name_at = 0;
    if (sscanf(line.c_str(), "    %x-%x %3c %x %x %n", &our_start, &our_end, our_perms,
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
      unsigned bias = 0;
      sscanf(shown.c_str() + bias_at, " (load bias 0x%x)", &bias);
      EXPECT_EQ(shown.substr(0, bias_at), name) << line;
      EXPECT_NE(bias, 0u) << line;
      EXPECT_EQ(bias, readelf_load_bias(name)) << line;
      ++biased;
    } else {
      std::string expected = !name.empty() && name == previous_name ? std::string(">") : name;
      EXPECT_EQ(shown, expected) << line;
    }
    previous_name = name;
    total += end - start;
    ++lines;
  }
  EXPECT_GT(lines, 3);
  std::getline(ours, line);
  char expected_total[64];
  snprintf(expected_total, sizeof(expected_total), "    TOTAL SIZE: 0x%xK (%uK)", total >> 10,
           total >> 10);
  EXPECT_EQ(line, expected_total);
  EXPECT_TRUE(std::getline(ours, line));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(std::getline(ours, line));
  return biased;
}

#endif
