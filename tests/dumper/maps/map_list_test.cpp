// The maps parser over text fixtures (flags, names, devices, malformed and
// overlong lines), the list order and lookups, and the loader on a real
// /proc/PID/maps.
#include "dumper/maps/map_list.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "proc_fixture.h"

namespace {

struct LineCase {
  const char* line;
  uint32_t start, end, offset;
  uint16_t flags;
  uint32_t major, minor;
  uint64_t inode;
  const char* name;  // null: anonymous
};

const LineCase kLines[] = {
    // The kernel pads before the name, never after it: spaces at the end
    // are the name's own.
    {"a000-b000 r-xp 00000000 1f:02 1234   /system/lib/libc.so   \n", 0xa000, 0xb000, 0,
     MAP_FLAG_READ | MAP_FLAG_EXEC, 0x1f, 2, 1234, "/system/lib/libc.so   "},
    {"b7f00000-b7f21000 rw-p 00001000 00:00 0\n", 0xb7f00000, 0xb7f21000, 0x1000,
     MAP_FLAG_READ | MAP_FLAG_WRITE, 0, 0, 0, nullptr},
    {"ffffe000-fffff000 ---s 00000000 00:00 0 \t \n", 0xffffe000, 0xfffff000, 0, 0, 0, 0, 0,
     nullptr},
    {"1000-2000 r--p 0 00:00 0 [vdso]", 0x1000, 0x2000, 0, MAP_FLAG_READ, 0, 0, 0, "[vdso]"},
    {"1000-2000 rw-s 00000000 00:04 77 /dev/ashmem/dalvik-heap (deleted)\n", 0x1000, 0x2000, 0,
     MAP_FLAG_READ | MAP_FLAG_WRITE, 0, 4, 77, "/dev/ashmem/dalvik-heap (deleted)"},
    {"1000-2000 rw-s 00010000 00:0c 9 /dev/kgsl-3d0\n", 0x1000, 0x2000, 0x10000,
     MAP_FLAG_READ | MAP_FLAG_WRITE | MAP_FLAG_DEVICE, 0, 0xc, 9, "/dev/kgsl-3d0"},
    // Only "ashmem/" with its slash marks ordinary memory.
    {"1000-2000 r--s 0 00:0c 9 /dev/ashmem\n", 0x1000, 0x2000, 0, MAP_FLAG_READ | MAP_FLAG_DEVICE,
     0, 0xc, 9, "/dev/ashmem"},
    {"1000-2000 r-xp 00003000 08:01 42 /data/app/my app/lib x.so\n", 0x1000, 0x2000, 0x3000,
     MAP_FLAG_READ | MAP_FLAG_EXEC, 8, 1, 42, "/data/app/my app/lib x.so"},
    {"1000-2000 --xp 0 00:00 0\n", 0x1000, 0x2000, 0, MAP_FLAG_EXEC, 0, 0, 0, nullptr},
    // A library deleted after loading; a tab and a carriage return, which
    // the kernel writes as they are, belong to the name too.
    {"1000-2000 r-xp 00000000 fd:1a 18446744073709551615 /data/lib/libx.so (deleted)\n", 0x1000,
     0x2000, 0, MAP_FLAG_READ | MAP_FLAG_EXEC, 0xfd, 0x1a, 18446744073709551615ull,
     "/data/lib/libx.so (deleted)"},
    {"1000-2000 r--p 0 103:12345 7 /a\tb\r \n", 0x1000, 0x2000, 0, MAP_FLAG_READ, 0x103, 0x12345,
     7, "/a\tb\r "},
    // Layouts the kernel does not write go through the C library's scanner.
    {"0x1000-0x2000 r-xp 0 1:2 3 /odd  \n", 0x1000, 0x2000, 0, MAP_FLAG_READ | MAP_FLAG_EXEC, 1, 2,
     3, "/odd  "},
};

const char* const kMalformed[] = {
    "",
    "\n",
    "garbage\n",
    "a000-b000 r-xp\n",
    "a000-b000 r-xp 00000000\n",
    "a000-b000 r-xp 00000000 1f:02\n",  // ends before the inode
    "a000-b000 r-xp 00000000 1f 1234 /x\n",  // no minor
    "a000 r-xp 00000000 1f:02 1234 /x\n",
    "zzzz-b000 r-xp 00000000 1f:02 1234 /x\n",
};

TEST(MapLineParse, FieldsFlagsAndNames) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.line);
    map_line parsed;
    ASSERT_EQ(map_line_parse(c.line, &parsed), 0);
    EXPECT_EQ(parsed.start, c.start);
    EXPECT_EQ(parsed.end, c.end);
    EXPECT_EQ(parsed.offset, c.offset);
    EXPECT_EQ(parsed.flags, c.flags);
    EXPECT_EQ(parsed.device_major, c.major);
    EXPECT_EQ(parsed.device_minor, c.minor);
    EXPECT_EQ(parsed.inode, c.inode);
    if (c.name == nullptr) {
      EXPECT_EQ(parsed.name, nullptr);
    } else {
      ASSERT_NE(parsed.name, nullptr);
      EXPECT_EQ(std::string(parsed.name, parsed.name_length), c.name);
    }
  }
}

TEST(MapLineParse, MalformedLinesAreSkipped) {
  map_list* list = map_list_create();
  ASSERT_NE(list, nullptr);
  for (const char* line : kMalformed) {
    SCOPED_TRACE(line);
    map_line parsed;
    EXPECT_EQ(map_line_parse(line, &parsed), ZV_ERR_INVALID);
    EXPECT_EQ(map_list_add_line(list, line), 0);
  }
  EXPECT_EQ(list->first, nullptr);
  map_list_release(list);
}

map_list* read_text(const std::string& text) {
  map_list* list = map_list_create();
  FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(map_list_read_stream(list, stream), 0);
  fclose(stream);
  return list;
}

TEST(MapList, FileOrderLinksAndLookups) {
  std::string text;
  for (const LineCase& c : kLines) text += std::string(c.line) + (strchr(c.line, '\n') ? "" : "\n");
  text += "garbage line\n";
  map_list* list = read_text(text);

  size_t i = 0;
  const map_entry* prev = nullptr;
  for (const map_entry* e = list->first; e != nullptr; e = e->next, ++i) {
    ASSERT_LT(i, sizeof(kLines) / sizeof(kLines[0]));
    EXPECT_EQ(e->start, kLines[i].start);
    EXPECT_STREQ(e->name, kLines[i].name);
    EXPECT_EQ(e->device, map_device(kLines[i].major, kLines[i].minor));
    EXPECT_EQ(e->inode, kLines[i].inode);
    EXPECT_EQ(e->prev, prev);
    EXPECT_EQ(e->elf, nullptr);
    EXPECT_EQ(e->elf_tried, 0);
    prev = e;
  }
  EXPECT_EQ(i, sizeof(kLines) / sizeof(kLines[0]));
  EXPECT_EQ(list->last, prev);
  // The kernel's encoding of a device; numbers past its 12 and 20 bits
  // are one value that stands for no device a kernel numbers.
  EXPECT_EQ(map_device(0x103, 0x12345), 0x10312345u);
  EXPECT_EQ(map_device(0xFFF, 0xFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(map_device(0x1000, 0), 0xFFFFFFFFu);
  EXPECT_EQ(map_device(0, 0x100000), 0xFFFFFFFFu);

  // Overlapping ranges: the first in file order wins; end is exclusive.
  EXPECT_EQ(map_list_find(list, 0xa000), list->first);
  EXPECT_EQ(map_list_find(list, 0xafff), list->first);
  EXPECT_EQ(map_list_find(list, 0xb000), nullptr);
  EXPECT_EQ(map_list_find(list, 0x1000)->start, 0x1000u);
  EXPECT_STREQ(map_list_find(list, 0x1fff)->name, "[vdso]");
  EXPECT_EQ(map_list_find(list, 0x2000), nullptr);
  EXPECT_EQ(map_list_find(list, 0xb7f20fff), list->first->next);
  EXPECT_EQ(map_list_find(list, 0xfffff000), nullptr);
  EXPECT_EQ(map_list_find(nullptr, 0xa000), nullptr);
  map_list_release(list);
}

// The walk the binary search must agree with: first in list order.
const map_entry* find_by_walk(const map_list* list, uint32_t address) {
  for (const map_entry* e = list->first; e != nullptr; e = e->next) {
    if (e->start <= address && address < e->end) return e;
  }
  return nullptr;
}

// Every range's edges and their neighbours, and both ends of the space.
void expect_lookups_as_the_walk(const map_list* list) {
  std::vector<uint32_t> probes = {0, 1, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
  for (const map_entry* e = list->first; e != nullptr; e = e->next) {
    for (uint32_t a : {e->start - 1, e->start, e->start + 1, e->end - 1, e->end, e->end + 1}) {
      probes.push_back(a);
    }
  }
  for (uint32_t a : probes) EXPECT_EQ(map_list_find(list, a), find_by_walk(list, a)) << std::hex << a;
}

// A kernel-ordered list is searched by address; lists out of order or with
// overlaps are walked; either way the answer is the walk's.
TEST(MapList, SortedLookupAnswersAsTheWalk) {
  struct Case {
    const char* what;
    const char* text;
    bool sorted;
  };
  const Case cases[] = {
      {"ascending, adjacent and gapped, an empty range",
       "1000-2000 r-xp 0 00:00 0 /a\n2000-3000 rw-p 0 00:00 0 /a\n3000-3000 ---p 0 00:00 0\n"
       "5000-6000 r--p 0 00:00 0\nfffff000-ffffffff rw-p 0 00:00 0 [stack]\n",
       true},
      {"one range", "8000-9000 r-xp 0 00:00 0\n", true},
      {"out of order", "5000-6000 r--p 0 00:00 0\n1000-2000 r-xp 0 00:00 0\n", false},
      {"overlap: the first wins",
       "1000-4000 r--p 0 00:00 0 /first\n2000-3000 r-xp 0 00:00 0 /second\n", false},
      {"nothing but empty ranges", "4000-4000 r--p 0 00:00 0\n5000-1000 r--p 0 00:00 0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    map_list* list = read_text(c.text);
    EXPECT_EQ(list->sorted != nullptr, c.sorted);
    expect_lookups_as_the_walk(list);
    // An entry appended later, out of order: the search steps aside.
    ASSERT_EQ(map_list_add_line(list, "1800-2800 rw-p 0 00:00 0 /late\n"), 0);
    expect_lookups_as_the_walk(list);
    map_list_release(list);
  }
  map_list* own = nullptr;
  const proc_files files = live_proc(getpid());
  ASSERT_EQ(map_list_load(&files, &own), 0);
  EXPECT_NE(own->sorted, nullptr);
  expect_lookups_as_the_walk(own);
  map_list_release(own);
}

// Every line is one entry, whatever its length: a 4000-byte path and the
// longest line held whole keep their whole names; a longer line, which the
// kernel writes for a path deeper than PATH_MAX, keeps what fitted with
// its name marked as cut, and its rest (which here would scan as a line)
// never passes for a line. Read from a /proc fixture root (the dumper's
// road) and through a stream.
TEST(MapList, EveryLineIsOneEntryWithItsWholeName) {
  auto head = [](uint32_t start) {
    char text[64];
    snprintf(text, sizeof(text), "%x-%x r-xp 00000000 08:01 42 ", start, start + 0x1000);
    return std::string(text);
  };
  const size_t kMax = MAP_LINE_MAX;
  struct Line {
    uint32_t start;
    std::string name;  // as the line has it
    bool newline;
  };
  const std::string over_tail = "5000-6000 r-xp 0 0:0 0 /x" + std::string(3 * 4096, 'o');
  const std::vector<Line> lines = {
      {0x1000, "/" + std::string(3998, 'p') + "/", true},
      {0x2000, "/" + std::string(kMax - head(0x2000).size() - 2, 'w'), true},
      {0x3000, "/" + std::string(kMax - head(0x3000).size() - 1, 'o') + over_tail, true},
      {0x7000, "/after  ", true},
      // The last line fills the buffer exactly, without a newline.
      {0x8000, "/last" + std::string(kMax - head(0x8000).size() - 7, 'l') + "  ", false},
  };
  std::string text;
  for (const Line& l : lines) text += head(l.start) + l.name + (l.newline ? "\n" : "");
  ASSERT_EQ(head(0x2000).size() + lines[1].name.size() + 1, kMax);
  ASSERT_EQ(head(0x8000).size() + lines[4].name.size(), kMax);
  std::vector<std::string> want;
  for (const Line& l : lines) want.push_back(l.name);
  want[2] = lines[2].name.substr(0, kMax - head(0x3000).size()) + MAP_NAME_CUT_MARK;

  proc_fixture root;
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root.file("1234/maps", text));
  map_list* from_fd = nullptr;
  const proc_files files = root.files(1234);
  ASSERT_EQ(map_list_load(&files, &from_fd), 0);
  map_list* from_stream = read_text(text);
  for (map_list* list : {from_fd, from_stream}) {
    SCOPED_TRACE(list == from_fd ? "fd" : "stream");
    size_t i = 0;
    for (const map_entry* e = list->first; e != nullptr; e = e->next, ++i) {
      ASSERT_LT(i, lines.size());
      EXPECT_EQ(e->start, lines[i].start) << i;
      ASSERT_NE(e->name, nullptr);
      EXPECT_EQ(std::string(e->name), want[i]) << i;
    }
    EXPECT_EQ(i, lines.size());
    map_list_release(list);
  }
}

TEST(MapListLoad, OwnProcessMapsHoldOurCode) {
  map_list* list = nullptr;
  const proc_files files = live_proc(getpid());
  ASSERT_EQ(map_list_load(&files, &list), 0);
  ASSERT_NE(list, nullptr);
  const map_entry* e =
      map_list_find(list, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&map_list_find)));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags & (MAP_FLAG_READ | MAP_FLAG_EXEC), MAP_FLAG_READ | MAP_FLAG_EXEC);
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  EXPECT_STREQ(e->name, exe);
  int stack_value = 0;
  e = map_list_find(list, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stack_value)));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "[stack]");
  map_list_release(list);
}

TEST(MapListLoad, MissingProcessGivesAnEmptyListAndErrno) {
  map_list* list = nullptr;
  const proc_files files = live_proc(0x7ffffff0);
  EXPECT_EQ(map_list_load(&files, &list), ENOENT);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->first, nullptr);
  map_list_release(list);
}

}  // namespace
