#include "dumper/records/memory_map_record.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "tests/support/maps_oracle.h"
#include "tests/dumper/records/record_capture.h"
#include "tests/support/proc_fixture.h"

namespace {

// A hand-built process holding only a map list; entries and their ELF
// records live as long as the fixture.
class MemoryMapRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = target_process{};
    tailq_init(&process_.threads);
    list_ = map_list{};
    process_.maps = &list_;
  }

  map_entry* add(target_addr start, target_addr end, target_addr offset, uint16_t flags,
                 const char* name) {
    entries_.emplace_back();
    map_entry* entry = &entries_.back();
    *entry = map_entry{};
    entry->start = start;
    entry->end = end;
    entry->offset = offset;
    entry->flags = flags;
    entry->name = name != nullptr ? const_cast<char*>(name) : nullptr;
    entry->prev = list_.last;
    if (list_.last != nullptr) {
      list_.last->next = entry;
    } else {
      list_.first = entry;
    }
    list_.last = entry;
    return entry;
  }

  // Marks the entry's image as opened earlier in the dump.
  void opened(map_entry* entry, target_addr load_bias) {
    elves_.emplace_back();
    map_elf* elf = &elves_.back();
    *elf = map_elf{};
    elf->load_bias = load_bias;
    entry->elf = elf;
    entry->elf_tried = 1;
  }

  std::string write(int* result) {
    return capture_writer([this](int fd) { return write_memory_map(fd, &process_); }, result);
  }

  target_process process_;
  map_list list_;
  std::deque<map_entry> entries_;
  std::deque<map_elf> elves_;
};

constexpr uint16_t R = MAP_FLAG_READ;
constexpr uint16_t W = MAP_FLAG_WRITE;
constexpr uint16_t X = MAP_FLAG_EXEC;

// The goldens are written at i386 width: an address of eight digits is
// widened with leading zeros to the build's width, a value that counts
// down from the top of the space with leading f's, and a column of the
// space's full width is padded to it.
std::string wide(const char* eight) {
  return std::string(TARGET_ADDR_HEX_DIGITS - 8, '0') + eight;
}
std::string top(const char* eight) {
  return std::string(TARGET_ADDR_HEX_DIGITS - 8, 'f') + eight;
}
std::string column(const std::string& text) {
  return std::string(TARGET_ADDR_HEX_DIGITS - text.size(), ' ') + text;
}
std::string range(const char* start, const char* end) {
  return "    " + wide(start) + "-" + wide(end);
}

TEST_F(MemoryMapRecordTest, LibraryRunsAnonymousGapsAndLoadBias) {
  const char* lib = "/system/lib/libfoo.so";
  add(0x08048000, 0x08049000, 0, R | X, "/system/bin/app");
  add(0x08049000, 0x0804a000, 0x1000, R | W, "/system/bin/app");
  add(0x0804a000, 0x0806b000, 0, R | W, "[heap]");
  // A run of one library: the middle one was opened with a bias, the last
  // one was opened without one.
  add(0xb7000000, 0xb7001000, 0, R, lib);
  opened(add(0xb7001000, 0xb7123000, 0x1000, R | X, lib), 0x1000);
  opened(add(0xb7123000, 0xb7124000, 0x123000, R | W, lib), 0);
  add(0xb7124000, 0xb7125000, 0x124000, R | W, lib);
  // Same name as two entries back, but an anonymous mapping sits between.
  add(0xb7125000, 0xb7126000, 0, 0, nullptr);
  add(0xb7126000, 0xb7127000, 0x125000, R, lib);
  // Tried but not opened: no bias, whatever the file holds.
  map_entry* vdso = add(0xb7f00000, 0xb7f01000, 0, R | X, "[vdso]");
  vdso->elf_tried = 1;

  int result = -1;
  std::string text = write(&result);
  EXPECT_EQ(result, 0);
  // Offsets up to 0x125000 take six digits, sizes up to 0x122000 six.
  EXPECT_EQ(text,
            "memory map:\n" +
            range("08048000", "08049000") + " r-x      0   1000 /system/bin/app\n" +
            range("08049000", "0804a000") + " rw-   1000   1000 >\n" +
            range("0804a000", "0806b000") + " rw-      0  21000 [heap]\n" +
            range("b7000000", "b7001000") + " r--      0   1000 /system/lib/libfoo.so\n" +
            range("b7001000", "b7123000") + " r-x   1000 122000 /system/lib/libfoo.so (load bias 0x1000)\n" +
            range("b7123000", "b7124000") + " rw- 123000   1000 >\n" +
            range("b7124000", "b7125000") + " rw- 124000   1000 >\n" +
            range("b7125000", "b7126000") + " ---      0   1000 \n" +
            range("b7126000", "b7127000") + " r-- 125000   1000 /system/lib/libfoo.so\n" +
            range("b7f00000", "b7f01000") + " r-x      0   1000 [vdso]\n"
            "    TOTAL SIZE: 0x52cK (1324K)\n"
            "\n");
}

// Images opened after the mark (for a later section, ahead of time) show
// no bias, and the ">" of a run comes back with it; those open at the mark
// keep theirs, and an entry appended after the mark is as it is now.
TEST_F(MemoryMapRecordTest, AMarkShowsTheBiasesOfItsMoment) {
  const char* lib = "/system/lib/libfoo.so";
  opened(add(0xb7000000, 0xb7001000, 0, R | X, lib), 0x1000);
  map_entry* later = add(0xb7001000, 0xb7002000, 0x1000, R, lib);
  map_entry* other = add(0xb7100000, 0xb7101000, 0, R | X, "/system/lib/libbar.so");
  map_open_mark mark;
  ASSERT_EQ(mark_opened_images(&process_, &mark), 0);
  EXPECT_EQ(mark.count, 3u);
  opened(later, 0x2000);
  opened(other, 0x3000);
  opened(add(0xb7200000, 0xb7201000, 0, R | X, "/system/lib/libnew.so"), 0x4000);
  int result = -1;
  std::string text = capture_writer(
      [&](int fd) { return write_memory_map_marked(fd, &process_, &mark); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text,
            "memory map:\n" +
            range("b7000000", "b7001000") + " r-x    0 1000 /system/lib/libfoo.so (load bias 0x1000)\n" +
            range("b7001000", "b7002000") + " r-- 1000 1000 >\n" +
            range("b7100000", "b7101000") + " r-x    0 1000 /system/lib/libbar.so\n" +
            range("b7200000", "b7201000") + " r-x    0 1000 /system/lib/libnew.so (load bias 0x4000)\n"
            "    TOTAL SIZE: 0x10K (16K)\n"
            "\n");
  // Without the mark, every bias opened so far.
  EXPECT_NE(write(&result).find("libbar.so (load bias 0x3000)"), std::string::npos);
  release_map_open_mark(&mark);
  EXPECT_EQ(mark.opened, nullptr);
}

TEST_F(MemoryMapRecordTest, ZeroOffsetsTakeOneColumnAndTotalsWrap) {
  // Sizes 2^N - 0x1000 and 0x1400 add up past the top of the space to
  // 0x400: 1K.
  add(0x00001000, 0x00000000, 0, R, "[wrapped]");
  add(0x00002000, 0x00003400, 0, R, nullptr);
  int result = -1;
  std::string text = write(&result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text,
            "memory map:\n" +
            range("00001000", "00000000") + " r-- 0 " + top("fffff000") + " [wrapped]\n" +
            range("00002000", "00003400") + " r-- 0 " + column("1400") + " \n"
            "    TOTAL SIZE: 0x1K (1K)\n"
            "\n");
}

TEST_F(MemoryMapRecordTest, SmallAndEmptyMaps) {
  int result = -1;
  EXPECT_EQ(write(&result), "memory map:\n    TOTAL SIZE: 0x0K (0K)\n\n");
  EXPECT_EQ(result, 0);

  // Below 1 KiB in all: 0K; an empty mapping has size 0 and width 1.
  add(0x1000, 0x1000, 0, 0, nullptr);
  add(0x2000, 0x23ff, 0, X, "a");
  EXPECT_EQ(write(&result),
            "memory map:\n" +
            range("00001000", "00001000") + " --- 0   0 \n" +
            range("00002000", "000023ff") + " --x 0 3ff a\n"
            "    TOTAL SIZE: 0x0K (0K)\n"
            "\n");

  // A process whose list head could not be allocated.
  process_.maps = nullptr;
  EXPECT_EQ(write(&result), "memory map:\n    TOTAL SIZE: 0x0K (0K)\n\n");
  EXPECT_EQ(result, 0);
}

// Hostile entries: an end below its start, the largest offset, a name far
// over the writer's 1024 bytes. Each line is cut, never overrun, and the
// total wraps with the address space.
// Names longer than the line's buffer, up to the longest a maps line
// holds (a PATH_MAX path whose every byte the kernel wrote as four), are
// written whole and escaped, with their load bias after them.
TEST_F(MemoryMapRecordTest, HugeNumbersAndLongNamesWhole) {
  const target_addr kAll = ~target_addr{0};
  const target_addr kLastPage = ~target_addr{0xFFF};
  const std::string long_name = "/data/" + std::string(3000, 'x');
  std::string escaped_name;
  std::string longest;
  while (longest.size() + 4 <= MAP_NAME_MAX) {
    longest += "\\012";
    escaped_name += "\\\\012";
  }
  longest += "\n";  // a newline itself is escaped too
  escaped_name += "\\n";
  add(0x2000, 0x1000, kAll, R, "/system/lib/libc.so");
  add(0x0, kAll, 0, R | W | X, long_name.c_str());
  add(kLastPage, kAll, kLastPage, R, long_name.c_str());
  map_entry* biased = add(0x1000, 0x2000, 0, R | X, longest.c_str());
  opened(biased, 0x1234);
  int result = -1;
  std::string text = write(&result);
  EXPECT_EQ(result, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 7u);  // heading, four entries, total, blank
  const std::string first = range("00002000", "00001000") + " r-- ff";
  EXPECT_EQ(lines[1].substr(0, first.size()), first);
  EXPECT_EQ(lines[2], "    " + wide("00000000") + "-" + top("ffffffff") + " rwx " + column("0") + " " +
                          top("ffffffff") + " " + long_name);
  EXPECT_EQ(lines[3], "    " + top("fffff000") + "-" + top("ffffffff") + " r-- " + top("fffff000") +
                          " " + column("fff") + " >");
  EXPECT_EQ(lines[4], range("00001000", "00002000") + " r-x " + column("0") + " " + column("1000") +
                          " " + escaped_name + " (load bias 0x1234)");
  // The sizes wrap with the address space: the top page, the whole
  // space less one byte, 0xFFF and 0x1000.
  target_addr total = kLastPage + kAll + 0xFFFu + 0x1000u;
  char expected[64];
  snprintf(expected, sizeof(expected), "    TOTAL SIZE: 0x%llxK (%lluK)",
           static_cast<unsigned long long>(total >> 10), static_cast<unsigned long long>(total >> 10));
  EXPECT_EQ(lines[5], expected);
}

// The columns are put together by hand; the C library's formatter with the
// line's format is the oracle, over values of every digit count, all flag
// sets, names that repeat or not and images with and without a bias.
TEST_F(MemoryMapRecordTest, LinesMatchTheCLibraryFormatter) {
  static const char* const kNames[] = {nullptr, "/system/lib/libc.so", "[stack]",
                                       "/data/app/x.apk", "/dev/ashmem/a b"};
  uint32_t seed = 12345;
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  // Values of 1 to TARGET_ADDR_HEX_DIGITS hex digits, zero included.
  auto value = [&next]() -> target_addr {
#if TARGET_ADDR_BITS == 64
    target_addr wide = static_cast<target_addr>(next()) << 32;
    wide |= next();
    return wide >> (4 * (next() % 16));
#else
    return next() >> (4 * (next() % 8));
#endif
  };
  struct expected_entry {
    map_entry* entry;
    uint32_t bias;
  };
  std::vector<expected_entry> made;
  for (int i = 0; i < 400; ++i) {
    target_addr start = value();
    target_addr end = start + value();
    target_addr offset = i % 7 == 0 ? 0 : value();
    const char* name = kNames[next() % 5];
    map_entry* entry = add(start, end, offset, static_cast<uint16_t>(next() % 8), name);
    uint32_t bias = 0;
    if (name != nullptr && next() % 3 == 0) {
      bias = next() % 2 == 0 ? 0 : next() >> (4 * (next() % 8));
      opened(entry, bias);
    }
    made.push_back({entry, bias});
  }
  target_addr largest_offset = 0, largest_size = 0;
  for (const expected_entry& e : made) {
    largest_offset = std::max(largest_offset, e.entry->offset);
    largest_size = std::max(largest_size, static_cast<target_addr>(e.entry->end - e.entry->start));
  }
  using ull = unsigned long long;
  char probe[24];
  int offset_width = snprintf(probe, sizeof(probe), "%llx", static_cast<ull>(largest_offset));
  int size_width = snprintf(probe, sizeof(probe), "%llx", static_cast<ull>(largest_size));
  std::string expected = "memory map:\n";
  const char* previous = nullptr;
  for (const expected_entry& e : made) {
    const map_entry* entry = e.entry;
    char bias[64] = "";
    if (e.bias != 0) snprintf(bias, sizeof(bias), " (load bias 0x%x)", e.bias);
    const char* name = "";
    if (entry->name != nullptr) {
      bool same = previous != nullptr && strcmp(previous, entry->name) == 0;
      name = same && bias[0] == '\0' ? ">" : entry->name;
    }
    previous = entry->name;
    std::string escaped = name;
    char line[1100];
    snprintf(line, sizeof(line), "    %0*llx-%0*llx %c%c%c %*llx %*llx %s%s\n",
             TARGET_ADDR_HEX_DIGITS, static_cast<ull>(entry->start), TARGET_ADDR_HEX_DIGITS,
             static_cast<ull>(entry->end), (entry->flags & R) ? 'r' : '-',
             (entry->flags & W) ? 'w' : '-', (entry->flags & X) ? 'x' : '-', offset_width,
             static_cast<ull>(entry->offset), size_width,
             static_cast<ull>(static_cast<target_addr>(entry->end - entry->start)),
             escaped.c_str(), bias);
    expected += line;
  }
  int result = -1;
  std::string text = write(&result);
  EXPECT_EQ(result, 0);
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_EQ(text.compare(expected.size(), 16, "    TOTAL SIZE: "), 0);
}

// The section for a real, stopped process against the kernel's own maps
// file: every line in order with its range, permissions, offset and size,
// the path or ">" for a run of one file, and the total.
TEST(MemoryMapRecordRealTest, MatchesProcMapsOfAStoppedChild) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    raise(SIGSTOP);
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));

  std::string maps_text = read_file("/proc/" + std::to_string(child) + "/maps");
  map_list* list = nullptr;
  const proc_files files = live_proc(child);
  int load = map_list_load(&files, &list);
  target_process process{};
  tailq_init(&process.threads);
  process.pid = child;
  process.maps = list;
  int result = -1;
  std::string text =
      capture_writer([&](int fd) { return write_memory_map(fd, &process); }, &result);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(load, 0);
  ASSERT_EQ(result, 0);

  // Nothing opened an image, so no line shows a bias.
  EXPECT_EQ(expect_memory_map_matches(text, maps_text), 0);
}

}  // namespace
