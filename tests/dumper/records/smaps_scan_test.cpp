// read_smaps on lines that sit next to what its scanner formats accept:
// names that share a prefix with a counter (Pss_Dirty, Private_Hugetlb,
// SwapPss after Swap), counters without or with odd white space and signs,
// header lines in upper-case hex, with leading blanks or a sign, and
// counter lines that start with a hex letter. The sums are the ones the
// C library's sscanf gives for every line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "dumper/records/memory_info_record.h"
#include "test_files.h"

namespace {

std::string sums_of(const std::string& smaps) {
  std::string path;
  int fd = make_temp_file("zvsmaps", &path);
  if (fd < 0) return "no temp file";
  bool written = write(fd, smaps.data(), smaps.size()) == static_cast<ssize_t>(smaps.size());
  close(fd);
  mem_usage usage;
  int rc = written ? read_smaps(path.c_str(), &usage) : -1;
  unlink(path.c_str());
  if (rc != 0) return "read_smaps failed";
  // Every non-zero sum, by category.
  std::string out = usage.has_swap_pss ? "swap_pss" : "no_swap_pss";
  for (int c = 0; c < MEM_CATEGORY_COUNT; c++) {
    const mem_stats& s = usage.categories[c];
    const uint32_t v[] = {s.pss, s.swappable_pss, s.private_dirty, s.shared_dirty,
                          s.private_clean, s.shared_clean, s.swapped_out, s.swapped_out_pss};
    std::string row;
    for (uint32_t x : v) row += " " + std::to_string(x);
    if (row != " 0 0 0 0 0 0 0 0") out += " | " + std::string(mem_category_names[c]) + row;
  }
  return out;
}

TEST(SmapsScan, LinesNearTheFormatsGiveTheScannersSums) {
  const std::string smaps =
      "B1000000-b1100000 rw-p 00000000 00:00 0 [heap]\n"
      "Size:               1024 kB\n"
      "Rss:                 100 kB\n"
      "Pss:12 kB\n"
      "Pss_Dirty:            99 kB\n"
      "Pss_Anon:             98 kB\n"
      "Shared_Clean:    +5 kB\n"
      "Shared_Dirty:\t6 kB\n"
      "Shared_Hugetlb:       66 kB\n"
      "Private_Clean:         3 kB\n"
      "Private_Dirty:         4\n"
      "Private_Hugetlb:      77 kB\n"
      "Anonymous:            55 kB\n"
      "AnonHugePages:         0 kB\n"
      "FilePmdMapped:         0 kB\n"
      "Swap:                  7 kB\n"
      "SwapPss:               8 kB\n"
      "Locked:                0 kB\n"
      "VmFlags: rd wr mr mw me ac\n"
      "  c0000000-c0001000 r-xp 00000000 08:01 1234 /system/lib/libfoo.so\n"
      "Pss:                  20 kB\n"
      "Private_Clean:        20 kB\n"
      "Swap: 1 kB\n"
      "+d0000000-d0001000 rw-p 00000000 00:00 0 [stack]\n"
      "Pss:                  30 kB\n"
      "Private_Dirty:        30 kB\n"
      "e0000000-e0001000 rw-p 00000000 00:00 0\n"
      "Pss:                  40 kB\n"
      "Shared_Dirty:         40 kB\n"
      "Pss: x kB\n"
      "Pss 41 kB\n"
      "pss: 42 kB\n";
  EXPECT_EQ(sums_of(smaps),
            "swap_pss | Native Heap 12 0 4 6 3 5 7 8 | Stack 30 0 30 0 0 0 0 0"
            " | .so mmap 20 20 0 0 20 0 1 0 | Unknown 40 0 0 40 0 0 0 0");
}

}  // namespace
