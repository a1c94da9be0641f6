// The fast readers of /proc text give what the C library gives: the block
// line reader the lines of fgets (including the pieces of an overlong line
// and a last line without newline), copied out or in place, and the header scanner the values of
// sscanf wherever it claims a line; it leaves the other lines to sscanf.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/line_reader.h"
#include "dumper/maps/map_list.h"
#include "test_files.h"

namespace {

std::string temp_file(const std::string& bytes) {
  std::string path;
  int fd = make_temp_file("zv_proc_text_", &path);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

std::vector<std::string> fgets_lines(const std::string& path, size_t size) {
  std::vector<std::string> out;
  FILE* f = fopen(path.c_str(), "r");
  std::vector<char> line(size);
  while (fgets(line.data(), static_cast<int>(size), f) != nullptr) out.push_back(line.data());
  fclose(f);
  return out;
}

std::vector<std::string> reader_lines(const std::string& path, size_t size, size_t block_size) {
  std::vector<std::string> out;
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> block(block_size);
  line_reader reader;
  line_reader_init(&reader, fd, block.data(), block.size());
  std::vector<char> line(size);
  while (line_reader_next(&reader, line.data(), size)) out.push_back(line.data());
  close(fd);
  return out;
}

// The same lines handed out in place: without their newline, each either
// inside the block or in the copy buffer. *copied counts the copies.
std::vector<std::string> in_place_lines(const std::string& path, size_t size, size_t block_size,
                                        size_t* copied = nullptr) {
  std::vector<std::string> out;
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> block(block_size);
  line_reader reader;
  line_reader_init(&reader, fd, block.data(), block.size());
  std::vector<char> copy(size);
  size_t length = 0;
  size_t copies = 0;
  while (char* line = line_reader_next_in_place(&reader, copy.data(), size, &length)) {
    EXPECT_EQ(line[length], '\0');
    EXPECT_LT(length, size);
    if (line == copy.data()) {
      ++copies;
    } else {
      EXPECT_GE(line, block.data());
      EXPECT_LE(line + length, block.data() + block.size());
    }
    out.emplace_back(line, length);
  }
  close(fd);
  if (copied != nullptr) *copied = copies;
  return out;
}

// fgets's lines without the newline that ends them.
std::vector<std::string> without_newlines(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

TEST(LineReader, GivesTheLinesOfFgets) {
  const std::string texts[] = {
      "",
      "\n",
      "one line\n",
      "no newline at the end",
      "a\nbb\n\nccc\n",
      std::string(100, 'x') + "\n" + std::string(7, 'y') + "\n" + std::string(33, 'z'),
      std::string(1, '\n') + std::string(15, 'q') + "\n\n\n",
  };
  for (const std::string& text : texts) {
    std::string path = temp_file(text);
    for (size_t size : {2u, 3u, 16u, 17u, 1024u}) {
      for (size_t block : {1u, 2u, 7u, 16u, 65536u}) {
        EXPECT_EQ(reader_lines(path, size, block), fgets_lines(path, size))
            << "size " << size << " block " << block << " text " << text.substr(0, 20);
        EXPECT_EQ(in_place_lines(path, size, block), without_newlines(fgets_lines(path, size)))
            << "in place, size " << size << " block " << block << " text " << text.substr(0, 20);
      }
    }
    unlink(path.c_str());
  }
}

TEST(LineReader, ReadsLargeBlocks) {
  // Several 64 KiB blocks of maps-like lines, with line ends across the
  // block edges: the same lines as stdio reads.
  std::string text;
  for (int i = 0; i < 6000; i++) {
    char line[96];
    snprintf(line, sizeof(line), "%08x-%08x r-xp 00000000 08:01 %d /lib/l%d.so\n", i * 4096,
             i * 4096 + 4096, i, i % 37);
    text += line;
  }
  std::string path = temp_file(text);
  std::vector<std::string> a = reader_lines(path, 512, 65536);
  std::vector<std::string> b = fgets_lines(path, 512);
  EXPECT_EQ(a.size(), 6000u);
  EXPECT_EQ(a, b);
  // In place, only the lines across a block's edge are copied.
  size_t copied = 0;
  EXPECT_EQ(in_place_lines(path, 512, 65536, &copied), without_newlines(b));
  EXPECT_LE(copied, text.size() / 65536 + 1);
  unlink(path.c_str());
  // Nothing to read from a bad descriptor or without a block.
  line_reader reader;
  char line[8];
  size_t length = 0;
  line_reader_init(&reader, -1, line, sizeof(line));
  EXPECT_FALSE(line_reader_next(&reader, line, sizeof(line)));
  EXPECT_EQ(line_reader_next_in_place(&reader, line, sizeof(line), &length), nullptr);
}

// A NUL byte inside a line ends its text but not its length, in place or
// copied.
TEST(LineReader, InPlaceLengthCountsPastANul) {
  std::string path = temp_file(std::string("ab\0cd\nx", 7));
  for (size_t block : {3u, 64u}) {
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> bytes(block);
    line_reader reader;
    line_reader_init(&reader, fd, bytes.data(), bytes.size());
    char copy[16];
    size_t length = 0;
    char* line = line_reader_next_in_place(&reader, copy, sizeof(copy), &length);
    ASSERT_NE(line, nullptr) << block;
    EXPECT_EQ(length, 5u) << block;
    EXPECT_STREQ(line, "ab");
    line = line_reader_next_in_place(&reader, copy, sizeof(copy), &length);
    ASSERT_NE(line, nullptr) << block;
    EXPECT_EQ(std::string(line, length), "x");
    EXPECT_EQ(line_reader_next_in_place(&reader, copy, sizeof(copy), &length), nullptr);
    close(fd);
  }
  unlink(path.c_str());
}

// The C library's conversion of an address field of the build's width.
#if TARGET_ADDR_BITS == 64
#define ORACLE_ADDR "%" SCNx64
#else
#define ORACLE_ADDR "%" SCNx32
#endif

// Where the fast scanner takes a line, sscanf reads the same values; the
// lines it refuses are those of other layouts, and fields longer than an
// address of the build (8 digits in i386, 16 in 64-bit builds).
TEST(MapHeaderScan, AgreesWithSscanfWhereItClaimsALine) {
  const bool wide = TARGET_ADDR_BITS == 64;
  struct Case {
    const char* line;
    bool fast;
  } const cases[] = {
      {"08048000-08049000 r-xp 00000000 08:01 1234    /system/bin/app\n", true},
      {"f7f00000-f7f21000 rw-p 00000000 00:00 0 \n", true},
      {"f7f00000-f7f21000 rw-p 00000000 00:00 0", true},
      {"ffffe000-fffff000 r-xp 00000000 00:00 0                  [vdso]", true},
      {"1-2 ---p 0 0:0 0 x", true},
      {"A0-B0 rwxs 1F fd:1a 99 /dev/ashmem/x (deleted)", true},
      {"1000-2000 r-xp 0 103:fffff 18446744073709551615 /big", true},
      {"1000-2000 r-xp 00001000 08:01 12abc name", true},
      // Other layouts: the C library's scanner decides.
      {"0x1000-0x2000 r-xp 0 0:0 0 name", false},
      {" 1000-2000 r-xp 0 0:0 0 name", false},
      {"1000 - 2000 r-xp 0 0:0 0 name", false},
      {"1000-2000  r-xp 0 0:0 0 name", false},
      {"1000-2000 r-x 0 0:0 0 name", false},
      {"1000-2000 r-xpq 0 0:0 0 name", false},
      {"1000-2000 r-xp 0 0:0 name", false},
      {"1000-2000 r-xp 0 0:0 -5 name", false},
      {"123456789-2000 r-xp 0 0:0 0 name", wide},
      {"1000-2000 r-xp 123456789 0:0 0 name", wide},
      {"7ffd4a1e2000-7ffd4a203000 rw-p 00000000 00:00 0                          [stack]", wide},
      {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]",
       wide},
      {"1000-2000 r-xp ffffffffffffffff 0:0 0 name", wide},
      {"10000000000000000-2000 r-xp 0 0:0 0 name", false},
      {"1000-2000 r-xp 10000000000000000 0:0 0 name", false},
      {"1000-2000 r-xp 0 123456789:0 0 name", false},
      {"1000-+2000 r-xp 0 0:0 0 name", false},
      {"1000-2000 r-xp 0x10 0:0 0 name", false},
      {"Anonymous:             0 kB", false},
      {"", false},
  };
  for (const Case& c : cases) {
    map_header_fields fast;
    memset(&fast, 0, sizeof(fast));
    bool claimed = map_header_scan_fast(c.line, &fast);
    EXPECT_EQ(claimed, c.fast) << c.line;
    target_addr start = 0, end = 0, offset = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    char perms[5] = {0};
    int name_position = -1;
    int scanned = sscanf(c.line, ORACLE_ADDR "-" ORACLE_ADDR " %4s " ORACLE_ADDR " %x:%x %llu%n",
                         &start, &end, perms, &offset, &major_number, &minor_number, &inode,
                         &name_position);
    // Claimed or not, the line parser reads what the C library reads; a
    // field too long for the build saturates in both.
    map_line parsed;
    if (scanned == 7) {
      ASSERT_EQ(map_line_parse(c.line, &parsed), 0) << c.line;
      EXPECT_EQ(parsed.start, start) << c.line;
      EXPECT_EQ(parsed.end, end) << c.line;
      EXPECT_EQ(parsed.offset, offset) << c.line;
      EXPECT_EQ(parsed.device_major, major_number) << c.line;
      EXPECT_EQ(parsed.inode, inode) << c.line;
    }
    if (!claimed) continue;
    ASSERT_EQ(scanned, 7) << c.line;
    EXPECT_EQ(fast.device_major, major_number) << c.line;
    EXPECT_EQ(fast.device_minor, minor_number) << c.line;
    EXPECT_EQ(fast.inode, inode) << c.line;
    EXPECT_EQ(fast.start, start) << c.line;
    EXPECT_EQ(fast.end, end) << c.line;
    EXPECT_EQ(fast.offset, offset) << c.line;
    EXPECT_STREQ(fast.perms, perms) << c.line;
    EXPECT_EQ(fast.name_position, name_position) << c.line;
  }
}

// map_list_read_fd and map_list_read_stream make the same list.
TEST(MapHeaderScan, TheDescriptorReaderMakesTheStreamReadersList) {
  std::string text =
      "08048000-08049000 r-xp 00000000 08:01 1234    /system/bin/app\n"
      "08049000-0804a000 rw-p 00001000 08:01 1234    /system/bin/app\n"
      " 0804a000-0804b000 rw-p 00000000 00:00 0      [heap]\n"
      "garbage line\n"
      "f7000000-f7001000 r--p 00000000 08:01 77 /" + std::string(600, 'n') + "\n"
      "ffffe000-fffff000 r-xp 00000000 00:00 0                  [vdso]";
  std::string path = temp_file(text);
  map_list* a = map_list_create();
  map_list* b = map_list_create();
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(map_list_read_fd(a, fd), 0);
  close(fd);
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_EQ(map_list_read_stream(b, f), 0);
  fclose(f);
  const map_entry* x = a->first;
  const map_entry* y = b->first;
  int count = 0;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next, ++count) {
    EXPECT_EQ(x->start, y->start);
    EXPECT_EQ(x->end, y->end);
    EXPECT_EQ(x->offset, y->offset);
    EXPECT_EQ(x->flags, y->flags);
    EXPECT_EQ(x->inode, y->inode);
    EXPECT_EQ(x->device, y->device);
    EXPECT_STREQ(x->name != nullptr ? x->name : "(null)", y->name != nullptr ? y->name : "(null)");
  }
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(y, nullptr);
  EXPECT_EQ(count, 5);
  map_list_release(a);
  map_list_release(b);
  unlink(path.c_str());
}

}  // namespace
