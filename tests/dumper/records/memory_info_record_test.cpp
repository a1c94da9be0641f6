/*
 * Checks how smaps text becomes the memory section of a dump, from the category of a single
 * mapping up to the whole printed section. The hand-written cases go through one path: text is
 * saved to a temporary file, read_smaps() sums it into a mem_usage, write_smaps_tables() prints
 * that, and the result is compared with text built by small formatting helpers. Those helpers
 * repeat the column widths with the C library's formatter, so a change of layout has to be made in
 * them as well. The last tests run write_memory_info() on a stopped child process and on a process
 * that is gone.
 */
#include "dumper/records/memory_info_record.h"

#include <alloca.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dumper/records/record_capture.h"
#include "emulation_probe.h"
#include "tests/support/proc_fixture.h"

namespace {

// Each row is one call of classify_mapping(). The names pin down the matching rules: a bare ".so"
// or ".art" is no library or image because something must stand before the suffix,
// "classes.dex.flock" still counts as dex with text after it, and a .so under /dev/ashmem/ is a
// library before it is ashmem.
TEST(ClassifyMappingTest, NamesGiveTheirCategories) {
  const struct {
    const char* name;
    // The start address and the two previous_ fields decide the result in the unnamed rows at the
    // end. Named rows pass 0 for both addresses, so they would also look adjacent, yet the name
    // settles their category.
    uint32_t start;
    int previous_category;
    uint32_t previous_end;
    int main_category;
    int sub_category;
    int swappable;
  } cases[] = {
      {"[heap]", 0, 16, 0, MEM_CATEGORY_NATIVE_HEAP, 16, 0},
      {"[anon:libc_malloc]", 0, 16, 0, MEM_CATEGORY_NATIVE_HEAP, 16, 0},
      {"[stack]", 0, 16, 0, MEM_CATEGORY_STACK, 16, 0},
      {"[stack:1234]", 0, 16, 0, MEM_CATEGORY_STACK, 16, 0},
      {"/system/lib/libc.so", 0, 16, 0, MEM_CATEGORY_SO, 16, 1},
      {"a.so", 0, 16, 0, MEM_CATEGORY_SO, 16, 1},
      {".so", 0, 16, 0, MEM_CATEGORY_OTHER_MMAP, 16, 0},
      {"/dev/ashmem/x.so", 0, 16, 0, MEM_CATEGORY_SO, 16, 1},
      {"/system/framework/framework.jar", 0, 16, 0, MEM_CATEGORY_JAR, 16, 1},
      {"/data/app/com.example-1/base.apk", 0, 16, 0, MEM_CATEGORY_APK, 16, 1},
      {"/system/fonts/Roboto-Regular.ttf", 0, 16, 0, MEM_CATEGORY_TTF, 16, 1},
      {"/data/dalvik-cache/x86/data@app@com.example-1@base.apk@classes.dex", 0, 16, 0,
       MEM_CATEGORY_DEX, MEM_CATEGORY_DEX_APP_DEX, 1},
      {"/data/dalvik-cache/x86/data@app@base.apk@classes.dex.flock", 0, 16, 0, MEM_CATEGORY_DEX,
       MEM_CATEGORY_DEX_APP_DEX, 1},
      {"/dev/ashmem/dalvik-classes.dex extracted in memory", 0, 16, 0, MEM_CATEGORY_DEX,
       MEM_CATEGORY_DEX_APP_DEX, 1},
      {"/data/app/x/oat/x86/base.odex", 0, 16, 0, MEM_CATEGORY_DEX, MEM_CATEGORY_DEX_APP_DEX, 1},
      {"/system/framework/x86/boot.vdex", 0, 16, 0, MEM_CATEGORY_DEX, MEM_CATEGORY_DEX_BOOT_VDEX,
       1},
      {"/data/dalvik-cache/x86/system@framework@boot-core.vdex", 0, 16, 0, MEM_CATEGORY_DEX,
       MEM_CATEGORY_DEX_BOOT_VDEX, 1},
      {"/data/app/x/oat/x86/base.vdex", 0, 16, 0, MEM_CATEGORY_DEX, MEM_CATEGORY_DEX_APP_VDEX, 1},
      {"/system/framework/x86/boot.oat", 0, 16, 0, MEM_CATEGORY_OAT, 16, 1},
      {"/system/framework/x86/boot.art", 0, 16, 0, MEM_CATEGORY_ART, MEM_CATEGORY_ART_BOOT, 1},
      {"/data/dalvik-cache/x86/system@framework@boot.art", 0, 16, 0, MEM_CATEGORY_ART,
       MEM_CATEGORY_ART_BOOT, 1},
      {"/data/app/x/oat/x86/base.art", 0, 16, 0, MEM_CATEGORY_ART, MEM_CATEGORY_ART_APP, 1},
      {"a.art", 0, 16, 0, MEM_CATEGORY_ART, MEM_CATEGORY_ART_APP, 1},
      {".art", 0, 16, 0, MEM_CATEGORY_OTHER_MMAP, 16, 0},
      {"/dev/kgsl-3d0", 0, 16, 0, MEM_CATEGORY_GFX_DEV, 16, 0},
      {"/dev/zero", 0, 16, 0, MEM_CATEGORY_OTHER_DEV, 16, 0},
      {"/dev/ashmem/dalvik-LinearAlloc", 0, 16, 0, MEM_CATEGORY_DALVIK_OTHER,
       MEM_CATEGORY_DALVIK_LINEAR_ALLOC, 0},
      {"/dev/ashmem/dalvik-alloc space", 0, 16, 0, MEM_CATEGORY_DALVIK_HEAP,
       MEM_CATEGORY_DALVIK_NORMAL, 0},
      {"/dev/ashmem/dalvik-main space", 0, 16, 0, MEM_CATEGORY_DALVIK_HEAP,
       MEM_CATEGORY_DALVIK_NORMAL, 0},
      {"/dev/ashmem/dalvik-large object space", 0, 16, 0, MEM_CATEGORY_DALVIK_HEAP,
       MEM_CATEGORY_DALVIK_LARGE, 0},
      {"/dev/ashmem/dalvik-free list large object space", 0, 16, 0, MEM_CATEGORY_DALVIK_HEAP,
       MEM_CATEGORY_DALVIK_LARGE, 0},
      {"/dev/ashmem/dalvik-non moving space", 0, 16, 0, MEM_CATEGORY_DALVIK_HEAP,
       MEM_CATEGORY_DALVIK_NON_MOVING, 0},
      {"/dev/ashmem/dalvik-zygote space", 0, 16, 0, MEM_CATEGORY_DALVIK_HEAP,
       MEM_CATEGORY_DALVIK_ZYGOTE, 0},
      {"/dev/ashmem/dalvik-indirect ref table", 0, 16, 0, MEM_CATEGORY_DALVIK_OTHER,
       MEM_CATEGORY_DALVIK_INDIRECT_REF, 0},
      {"/dev/ashmem/dalvik-jit-code-cache", 0, 16, 0, MEM_CATEGORY_DALVIK_OTHER,
       MEM_CATEGORY_DALVIK_JIT_CACHE, 0},
      {"/dev/ashmem/dalvik-data-code-cache", 0, 16, 0, MEM_CATEGORY_DALVIK_OTHER,
       MEM_CATEGORY_DALVIK_JIT_CACHE, 0},
      {"/dev/ashmem/dalvik-CompilerMetadata", 0, 16, 0, MEM_CATEGORY_DALVIK_OTHER,
       MEM_CATEGORY_DALVIK_COMPILER_METADATA, 0},
      {"/dev/ashmem/dalvik-mark stack", 0, 16, 0, MEM_CATEGORY_DALVIK_OTHER, MEM_CATEGORY_DALVIK_GC,
       0},
      {"/dev/ashmem/CursorWindow: /data/x.db", 0, 16, 0, MEM_CATEGORY_CURSOR, 16, 0},
      {"/dev/ashmem/libc malloc", 0, 16, 0, MEM_CATEGORY_NATIVE_HEAP, 16, 0},
      {"/dev/ashmem/other", 0, 16, 0, MEM_CATEGORY_ASHMEM, 16, 0},
      {"/dev/ashmem", 0, 16, 0, MEM_CATEGORY_ASHMEM, 16, 0},
      {"[anon:dalvik-main space]", 0, 16, 0, MEM_CATEGORY_UNKNOWN, 16, 0},
      {"[vdso]", 0, 16, 0, MEM_CATEGORY_OTHER_MMAP, 16, 0},
      {"/system/bin/app_process32", 0, 16, 0, MEM_CATEGORY_OTHER_MMAP, 16, 0},
      // Unnamed: a library's .bss only when it starts right at its end.
      {"", 0x2000, MEM_CATEGORY_SO, 0x2000, MEM_CATEGORY_SO, 16, 0},
      {"", 0x3000, MEM_CATEGORY_SO, 0x2000, MEM_CATEGORY_UNKNOWN, 16, 0},
      {"", 0x2000, MEM_CATEGORY_OTHER_MMAP, 0x2000, MEM_CATEGORY_UNKNOWN, 16, 0},
  };
  for (const auto& c : cases) {
    mapping_class got = classify_mapping(c.name, c.start, c.previous_category, c.previous_end);
    EXPECT_EQ(got.main_category, c.main_category) << c.name;
    EXPECT_EQ(got.sub_category, c.sub_category) << c.name;
    // The flag is compared as a truth value, so classify_mapping() may return any nonzero number
    // for a swappable mapping.
    EXPECT_EQ(got.swappable != 0, c.swappable != 0) << c.name;
  }
}

// Returns the path of a new file holding the text, or an empty string if it can't be created or is
// not written in full. The caller has to unlink it.
std::string write_temp_file(const std::string& text) {
  std::string path;
  int fd = make_temp_file("zvsm", &path);
  if (fd < 0) return "";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  close(fd);
  return path;
}

// One smaps entry: header, then "Name: N kB" counters.
std::string entry(const std::string& header,
                  const std::vector<std::pair<const char*, int>>& counters) {
  // The header is passed without its newline, which is added here. Counters keep the order given,
  // and zeros are written out too.
  std::string text = header + "\n";
  for (const auto& counter : counters) {
    char line[64];
    // The colon is joined to the name before padding, so the blanks follow it: {"Pss", 4} gives
    // "Pss:", twelve blanks, then 4 right-aligned in eight columns and " kB".
    snprintf(line, sizeof(line), "%-16s%8d kB\n", (std::string(counter.first) + ":").c_str(),
             counter.second);
    text += line;
  }
  return text;
}

// The C library's rendering of one table row.
std::string row(const char* name, std::vector<size_t> v) {
  // The vector must hold seven values, as they are indexed without a size check. The name is
  // right-aligned in 13 columns, the same width headings() leaves blank at the left.
  char line[256];
  snprintf(line, sizeof(line), "%13s %8zu %8zu %8zu %8zu %8zu %8zu %8zu\n", name, v[0], v[1], v[2],
           v[3], v[4], v[5], v[6]);
  return line;
}

std::string summary_row(const char* label, size_t value) {
  char line[64];
  snprintf(line, sizeof(line), "%21s %8zu\n", label, value);
  return line;
}

// The leading "-" line closes the table before it. PID is literal text in the output, not a number
// to fill in, and the empty strings pad the headings so that they stand over the value column of
// summary_row().
std::string summary_heading() {
  char line[128];
  snprintf(line, sizeof(line), "-\n Process Summary (From: /proc/PID/smaps)\n%21s %8s\n%21s %8s\n",
           "", "Pss(KB)", "", "------");
  return line;
}

// The last summary row and the end of the section.
std::string total_row(size_t pss, const char* swap_label, size_t swap) {
  char line[128];
  snprintf(line, sizeof(line), "%21s %8zu %21s %8zu\n-\n\n", "TOTAL:", pss, swap_label, swap);
  return line;
}

// Only the title of the last column varies: "Swap", or "SwapPss" when the smaps text has SwapPss
// lines. The one buffer serves three lines, so each must be appended before the next is formatted.
std::string headings(const char* swap_title) {
  char line[256];
  std::string text = " Process Details (From: /proc/PID/smaps)\n";
  snprintf(line, sizeof(line), "%13s %8s %8s %8s %8s %8s %8s %8s\n", "", "Pss", "Pss", "Shared",
           "Private", "Shared", "Private", swap_title);
  text += line;
  snprintf(line, sizeof(line), "%13s %8s %8s %8s %8s %8s %8s %8s\n", "", "Total", "Clean", "Dirty",
           "Dirty", "Clean", "Clean", "Dirty");
  text += line;
  snprintf(line, sizeof(line), "%13s %8s %8s %8s %8s %8s %8s %8s\n", "", "------", "------",
           "------", "------", "------", "------", "------");
  return text + line;
}

// Runs smaps text through the reader and the writer and returns what was printed. If reading
// fails, a marker string comes back and *result stays untouched, which is why callers set it to -1
// first.
std::string tables_of(const std::string& smaps, int* result) {
  std::string path = write_temp_file(smaps);
  mem_usage usage;
  int read_result = read_smaps(path.c_str(), &usage);
  // The file is removed before the result is looked at, so a failed read leaves nothing behind.
  unlink(path.c_str());
  if (read_result != 0) return "<read_smaps failed>";
  return capture_writer([&](int fd) { return write_smaps_tables(fd, &usage); }, result);
}

TEST(SmapsTablesTest, HandWrittenSmapsWithoutSwapPss) {
  // The entries are chosen to land in different table rows. The 999 kB under the garbage header
  // must not show up in any total, and the " (deleted)" endings must not change the category of
  // libc.so or of the dalvik main space.
  std::string smaps =
      // A first header that does not parse: its counters are dropped.
      entry("garbage that is not a header", {{"Pss", 999}, {"Private_Dirty", 999}}) +
      entry("08048000-08049000 r-xp 00000000 08:01 77   /system/bin/app_process",
            {{"Size", 4}, {"Pss", 4}, {"Private_Clean", 4}}) +
      entry("b0000000-b0020000 r-xp 00000000 08:01 1234       /system/lib/libc.so (deleted)",
            {{"Size", 128},
             {"Rss", 120},
             {"Pss", 120},
             {"Shared_Clean", 80},
             {"Shared_Dirty", 0},
             {"Private_Clean", 40},
             {"Private_Dirty", 0},
             {"Swap", 0}}) +
      // Right after the library: its .bss.
      entry("b0020000-b0022000 rw-p 00000000 00:00 0", {{"Pss", 8}, {"Private_Dirty", 8}}) +
      // After a gap: unknown.
      entry("b0030000-b0033000 rw-p 00000000 00:00 0 ", {{"Pss", 12}, {"Private_Dirty", 12}}) +
      // Without the inode field the name is empty.
      entry("b0040000-b0041000 rw-p", {{"Pss", 1}, {"Private_Dirty", 1}}) +
      entry("b1000000-b1100000 rw-p 00000000 00:00 0          [heap]",
            {{"Pss", 30}, {"Private_Dirty", 30}, {"Swap", 6}}) +
      // A counter that does not parse is ignored.
      "bf000000-bf100000 rw-p 00000000 00:00 0          [stack]\n"
      "Pss:                  16 kB\n"
      "Pss:                many kB\n"
      "Private_Dirty:        16 kB\n" +
      entry("a0000000-a1000000 rw-p 00000000 00:04 99  /dev/ashmem/dalvik-main space (deleted)",
            {{"Pss", 50}, {"Shared_Dirty", 10}, {"Private_Dirty", 50}}) +
      entry("70000000-70100000 rw-p 00000000 08:01 5   /system/framework/x86/boot.art",
            {{"Pss", 20}, {"Shared_Clean", 12}, {"Private_Clean", 4}, {"Private_Dirty", 10}}) +
      entry(
          "71000000-71100000 r--p 00000000 08:01 6   "
          "/data/dalvik-cache/x86/data@app@base.apk@classes.dex",
          {{"Pss", 7}, {"Private_Clean", 7}}) +
      entry("72000000-72001000 rw-p 00000000 00:00 0   [anon:dalvik-main space]",
            {{"Pss", 5}, {"Private_Dirty", 5}});

  // The summary can be traced from the table. Java Heap is 50 + 10 + 4 = 64, the private pages of
  // the dalvik heap and boot.art; Code is 8 + 40 + 7 = 55 from the .so and .dex rows. Private
  // pages total 132 + 55 = 187, so Private Other is 187 - 64 - 30 - 55 - 16 = 22 and System is 273
  // - 187 = 86. For boot.art the swappable Pss is just its 4 kB of private clean pages; the 12 kB
  // of shared clean add nothing.
  int result = -1;
  std::string text = tables_of(smaps, &result);
  EXPECT_EQ(result, 0);
  // Columns: Pss, swappable Pss, shared dirty, private dirty, shared clean,
  // private clean, swap. libc's swappable Pss: 40 + 80 * ((120-40)/80) = 120.
  std::string expected =
      headings("Swap") + row("Native Heap", {30, 0, 0, 30, 0, 0, 6}) +
      row("Dalvik Heap", {50, 0, 10, 50, 0, 0, 0}) + row("Stack", {16, 0, 0, 16, 0, 0, 0}) +
      row(".so mmap", {128, 120, 0, 8, 80, 40, 0}) + row(".dex mmap", {7, 7, 0, 0, 0, 7, 0}) +
      row(".art mmap", {20, 4, 0, 10, 12, 4, 0}) + row("Other mmap", {4, 0, 0, 0, 0, 4, 0}) +
      row("Unknown", {18, 0, 0, 18, 0, 0, 0}) + row("TOTAL", {273, 131, 10, 132, 92, 55, 6}) +
      "-\n Process Dalvik Details (From: /proc/PID/smaps)\n" +
      row(".Heap", {50, 0, 10, 50, 0, 0, 0}) + row(".App dex", {7, 7, 0, 0, 0, 7, 0}) +
      row(".Boot art", {20, 4, 0, 10, 12, 4, 0}) + summary_heading() +
      summary_row("Java Heap:", 64) + summary_row("Native Heap:", 30) + summary_row("Code:", 55) +
      summary_row("Stack:", 16) + summary_row("Private Other:", 22) +
      summary_row("System:", 273 - 132 - 55) + total_row(273, "TOTAL SWAP:", 6);
  EXPECT_EQ(text, expected);
}

// Hostile smaps: counters beyond 32 and 64 bits, a header with a name far
// over the line buffer, a counter line padded past it. The tables come out
// whole, every line within the writer's 1024 bytes.
TEST(SmapsTablesTest, HugeNumbersAndOverlongLines) {
  const std::string long_name = "/system/lib/" + std::string(3000, 'n') + ".so";
  struct Case {
    const char* what;
    // These texts are spelled out instead of built with entry(), whose int counters can't hold
    // 4294967295 and which has no way to pad a line past the buffer.
    std::string smaps;
  } cases[] = {
      {"counters at and past 2^32",
       "b0000000-b0001000 r-xp 00000000 08:01 1 /system/lib/libc.so\n"
       "Pss:            4294967295 kB\nShared_Clean:   4294967295 kB\n"
       "Private_Clean:  4294967296 kB\nSwap:           99999999999999999999999 kB\n"
       "b1000000-b1100000 rw-p 00000000 00:00 0 [heap]\n"
       "Pss:            4294967295 kB\nPrivate_Dirty:  4294967295 kB\n"},
      {"header over 1024 bytes", "b0000000-b0001000 r-xp 00000000 08:01 1 " + long_name +
                                     "\nPss: 8 kB\nPrivate_Clean: 8 kB\n"},
      {"counter line over 1024 bytes",
       "b1000000-b1100000 rw-p 00000000 00:00 0 [heap]\nPss:" + std::string(2000, ' ') +
           "12 kB\nPrivate_Dirty: 12 kB\n"},
      {"addresses past 32 bits",
       "fffffffff000-1ffffffff000 rw-p ffffffffffff 00:00 99999999999999 [stack]\nPss: 4 kB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = -1;
    std::string text = tables_of(c.smaps, &result);
    EXPECT_EQ(result, 0);
    // "TOTAL:" with its colon occurs in the last summary row, while the table's own total row has
    // none. Finding it shows that the output got to its end; the values themselves are not
    // compared here.
    EXPECT_NE(text.find("TOTAL:"), std::string::npos);
    size_t start = 0;
    // Walks the output line by line. The length excludes the newline, so 1023 characters is the
    // longest line accepted.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      EXPECT_LT(end - start, 1024u);
    }
  }
}

TEST(SmapsTablesTest, SwapPssLinesSwitchTheSwapColumn) {
  std::string smaps = entry("b1000000-b1100000 rw-p 00000000 00:00 0 [heap]",
                            {{"Pss", 10}, {"Private_Dirty", 10}, {"Swap", 8}, {"SwapPss", 4}}) +
                      entry("b2000000-b2010000 r--p 00000000 08:01 9 /system/fonts/Roboto.ttf",
                            {{"Pss", 6}, {"Private_Clean", 6}, {"Swap", 0}, {"SwapPss", 0}});
  // The heap has Swap 8 and SwapPss 4, and the 4 is what gets printed. Total Pss is 10 + 6 + 4 =
  // 20, and System is what remains after the private pages: 20 - 10 - 6 = 4.
  int result = -1;
  std::string text = tables_of(smaps, &result);
  EXPECT_EQ(result, 0);
  // The category rows leave the swapped-out Pss out of their first column;
  // the totals count it.
  std::string expected =
      headings("SwapPss") + row("Native Heap", {10, 0, 0, 10, 0, 0, 4}) +
      row("Dalvik Heap", {0, 0, 0, 0, 0, 0, 0}) + row(".ttf mmap", {6, 6, 0, 0, 0, 6, 0}) +
      row("Unknown", {0, 0, 0, 0, 0, 0, 0}) + row("TOTAL", {20, 6, 0, 10, 0, 6, 4}) +
      "-\n Process Dalvik Details (From: /proc/PID/smaps)\n" + summary_heading() +
      summary_row("Java Heap:", 0) + summary_row("Native Heap:", 10) + summary_row("Code:", 6) +
      summary_row("Stack:", 0) + summary_row("Private Other:", 0) + summary_row("System:", 4) +
      total_row(20, "TOTAL SWAP PSS:", 4);
  EXPECT_EQ(text, expected);
}

TEST(SmapsTablesTest, SwappablePssIsComputedInSinglePrecision) {
  // 2^24 + 1 has no float; the swappable part rounds to 2^24.
  std::string path =
      write_temp_file(entry("b0000000-b0001000 r-xp 00000000 08:01 1 /system/lib/libbig.so",
                            {{"Pss", 16777217}, {"Private_Clean", 16777217}}));
  mem_usage usage;
  ASSERT_EQ(read_smaps(path.c_str(), &usage), 0);
  unlink(path.c_str());
  // The plain Pss is kept as an integer and stays exact, so a difference of one between these two
  // values is expected. Computing the swappable part in double would give 16777217 and fail the
  // second check.
  EXPECT_EQ(usage.categories[MEM_CATEGORY_SO].pss, 16777217u);
  EXPECT_EQ(usage.categories[MEM_CATEGORY_SO].swappable_pss, 16777216u);
}

TEST(SmapsTablesTest, AnEmptySmapsGivesZerosAndSwapHeadings) {
  int result = -1;
  std::string text = tables_of("", &result);
  EXPECT_EQ(result, 0);
  // Cuts off the blank 13-column name and keeps the seven zero columns with their newline. The
  // names below are therefore padded to 13 by hand. These four rows are printed even when they are
  // zero; other categories are left out.
  std::string zeros = row("", {0, 0, 0, 0, 0, 0, 0}).substr(13);
  std::string expected =
      headings("Swap") + "  Native Heap" + zeros + "  Dalvik Heap" + zeros + "      Unknown" +
      zeros + "        TOTAL" + zeros + "-\n Process Dalvik Details (From: /proc/PID/smaps)\n" +
      summary_heading() + summary_row("Java Heap:", 0) + summary_row("Native Heap:", 0) +
      summary_row("Code:", 0) + summary_row("Stack:", 0) + summary_row("Private Other:", 0) +
      summary_row("System:", 0) + total_row(0, "TOTAL SWAP:", 0);
  EXPECT_EQ(text, expected);
}

// A child with a mapped font file, a private /dev/zero mapping and a deep
// stack, all touched, stopped for the parent to read its smaps.
constexpr size_t kFontSize = 256 * 1024;
// The sizes are whole multiples of 4096 bytes, so the kB counters come out exact: 512 KiB is 128
// pages, reported as 512 kB.
constexpr size_t kZeroSize = 512 * 1024;
constexpr size_t kStackSize = 256 * 1024;

// The stop happens inside this function because alloca() memory is given back on return. Keeping
// it out of line gives the buffer a frame of its own.
__attribute__((noinline)) void touch_stack_and_stop() {
  volatile char* stack = static_cast<volatile char*>(alloca(kStackSize));
  // The writes go through a volatile pointer so that they are really made. A step of 512 bytes is
  // well below the page size, so no page of the buffer is skipped.
  for (size_t i = 0; i < kStackSize; i += 512) stack[i] = 1;
  raise(SIGSTOP);
  // A use after the stop keeps the buffer needed while the parent reads the child's smaps.
  stack[0] = 2;
}

// Returns the pid of a child that is stopped with its mappings in place, or -1. The caller must
// kill and reap it.
pid_t start_memory_child(const char* font_path) {
  pid_t child = fork();
  if (child != 0) {
    int status;
    // WUNTRACED makes waitpid() return for a stop as well as for an exit. A child that failed its
    // set-up has exited, so WIFSTOPPED is false and the result is -1; a failed fork() skips the
    // wait and returns its own -1.
    if (child > 0 && (waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status))) {
      return -1;
    }
    return child;
  }
  int font = open(font_path, O_RDONLY);
  void* font_map = mmap(nullptr, kFontSize, PROT_READ, MAP_PRIVATE, font, 0);
  int zero = open("/dev/zero", O_RDWR);
  // Writing to a private mapping gives the process its own pages, so this area is counted as
  // private dirty. The font above is mapped read-only and stays unmodified.
  void* zero_map = mmap(nullptr, kZeroSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, zero, 0);
  // _exit() leaves without running the exit handlers or flushing the stdio buffers that were
  // copied from the test process by fork().
  if (font < 0 || zero < 0 || font_map == MAP_FAILED || zero_map == MAP_FAILED) _exit(1);
  volatile char sum = 0;
  // One read per 4096 bytes brings in each of the font's 64 pages, since untouched pages would not
  // count towards Pss. The volatile accesses keep the loop from being dropped.
  for (size_t i = 0; i < kFontSize; i += 4096) sum = sum + static_cast<volatile char*>(font_map)[i];
  for (size_t i = 0; i < kZeroSize; i += 4096) static_cast<volatile char*>(zero_map)[i] = 1;
  touch_stack_and_stop();
  // The status is 0 either way; the comparison merely uses sum.
  _exit(sum == 42 ? 0 : 0);
}

// Compares the reader with a plain sum over the same snapshot, then checks the printed section of
// the live child for its order of parts and one exact row.
TEST(MemoryInfoRecordTest, SumsOfARealProcess) {
  SKIP_UNLESS_PROBE(probe_foreign_proc_threads);
  std::string font_path;
  // The .ttf ending is what puts this mapping into the font category, away from the child's other
  // mappings.
  int font = make_temp_file("zvfont", &font_path, ".ttf");
  ASSERT_GE(font, 0);
  std::string content(kFontSize, 'f');
  ASSERT_EQ(write(font, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  fsync(font);  // clean page cache, so the mapped pages are private clean
  close(font);

  pid_t child = start_memory_child(font_path.c_str());
  ASSERT_GT(child, 0);
  // One snapshot for both the reader and the oracle: the child shares pages
  // with this process, whose own writes move them from shared to private.
  std::string smaps_path = "/proc/" + std::to_string(child) + "/smaps";
  std::string snapshot_path;
  {
    std::ifstream live(smaps_path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string snapshot((std::istreambuf_iterator<char>(live)), std::istreambuf_iterator<char>());
    snapshot_path = write_temp_file(snapshot);
  }
  ASSERT_FALSE(snapshot_path.empty());
  mem_usage usage;
  ASSERT_EQ(read_smaps(snapshot_path.c_str(), &usage), 0);

  // The oracle: the kernel's own counters summed over every entry.
  std::ifstream smaps(snapshot_path);
  unsigned long sums[6] = {};
  // The order fixes the meaning of sums[0] to sums[5] in the checks below. Names are matched at
  // the start of a line and with their colon, so a "SwapPss:" line counts neither as "Pss:" nor as
  // "Swap:".
  const char* const names[6] = {
      "Pss:", "Private_Dirty:", "Private_Clean:", "Shared_Dirty:", "Shared_Clean:", "Swap:"};
  std::string line;
  while (std::getline(smaps, line)) {
    for (int i = 0; i < 6; ++i) {
      size_t length = strlen(names[i]);
      if (line.compare(0, length, names[i]) == 0) {
        // strtoul() skips the padding before the number and stops at the blank before "kB".
        sums[i] += strtoul(line.c_str() + length, nullptr, 10);
      }
    }
  }
  int result = -1;
  const proc_files files = live_proc(child);
  // This reads /proc of the child itself, not the snapshot, so it has to come before the kill.
  std::string text = capture_writer([&](int fd) { return write_memory_info(fd, &files); }, &result);
  // SIGKILL ends a stopped process too, without continuing it first. The wait then reaps it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  unlink(font_path.c_str());
  unlink(snapshot_path.c_str());

  const mem_stats& ttf = usage.categories[MEM_CATEGORY_TTF];
  EXPECT_EQ(ttf.pss, 256u);
  // The split between clean and dirty is left open, as it depends on whether the file's pages have
  // been written back. With no shared pages, the swappable Pss must equal the clean part.
  EXPECT_EQ(ttf.private_clean + ttf.private_dirty, 256u);
  EXPECT_EQ(ttf.swappable_pss, ttf.private_clean);
  const mem_stats& device = usage.categories[MEM_CATEGORY_OTHER_DEV];
  EXPECT_EQ(device.pss, 512u);
  EXPECT_EQ(device.private_dirty, 512u);
  EXPECT_EQ(device.swappable_pss, 0u);
  // A lower bound, since the stack also holds the frames and start-up data around the 256 KiB
  // buffer.
  EXPECT_GE(usage.categories[MEM_CATEGORY_STACK].private_dirty, 256u);

  const mem_stats& total = usage.total;
  // The total Pss includes the swapped-out share, which the kernel's "Pss:" lines do not, so it is
  // taken off before comparing.
  EXPECT_EQ(total.pss - total.swapped_out_pss, sums[0]);
  EXPECT_EQ(total.private_dirty, sums[1]);
  EXPECT_EQ(total.private_clean, sums[2]);
  EXPECT_EQ(total.shared_dirty, sums[3]);
  EXPECT_EQ(total.shared_clean, sums[4]);
  EXPECT_EQ(total.swapped_out, sums[5]);

  EXPECT_EQ(result, 0);
  // rfind() with position 0 can match only at the very start, so this tests the beginning of the
  // text without searching the rest.
  EXPECT_EQ(text.rfind("memory info:\n System Summary (From: /proc/meminfo)\n  MemTotal:", 0), 0u)
      << text.substr(0, 200);
  // npos is the largest size_t, so a missing later heading would still pass the "less than"
  // checks. That is why limits and details are each compared with npos as well.
  size_t status = text.find("-\n Process Status (From: /proc/PID/status)\n  Name:");
  size_t limits = text.find("-\n Process Limits (From: /proc/PID/limits)\n  Limit");
  size_t details = text.find("-\n Process Details (From: /proc/PID/smaps)\n");
  EXPECT_NE(status, std::string::npos);
  EXPECT_LT(status, limits);
  EXPECT_NE(limits, std::string::npos);
  EXPECT_LT(limits, details);
  EXPECT_NE(details, std::string::npos);
  // The /dev/zero mapping has a predictable row: 512 kB of Pss, all private dirty, with nothing
  // swappable, shared or swapped.
  EXPECT_NE(text.find(row("Other dev", {512, 0, 0, 512, 0, 0, 0})), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "-\n\n");
}

TEST(MemoryInfoRecordTest, NoSmapsNoSection) {
  // The process has already been reaped, so its /proc files can't be read. That counts as success
  // with no output at all, not even the "memory info:" heading.
  pid_t gone = reaped_pid();
  ASSERT_GT(gone, 0);
  int result = -1;
  const proc_files files = live_proc(gone);
  std::string text = capture_writer([&](int fd) { return write_memory_info(fd, &files); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text, "");
}

}  // namespace
