// The image file reader against the C library's pread of the same files:
// reads across pieces and windows, the pool's byte and descriptor budgets
// over files (sparse) far larger than the budget, and the file opened
// again per piece once the reader's descriptor is closed.
#include "dumper/elf/image_file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "test_files.h"

namespace {

uint8_t pattern(uint32_t at) { return static_cast<uint8_t>((at * 2654435761u) >> 24); }

// A sparse file of `size` bytes with the pattern written at each offset
// in `marks` (a 4 KiB run from there): what the reader must see, and
// zeros elsewhere.
std::string make_file(uint32_t size, const std::vector<uint32_t>& marks) {
  std::string path;
  int fd = make_temp_file("image_file_reader_", &path);
  EXPECT_EQ(ftruncate(fd, size), 0);
  for (uint32_t at : marks) {
    std::vector<uint8_t> run(4096);
    for (uint32_t i = 0; i < run.size(); i++) run[i] = pattern(at + i);
    EXPECT_EQ(pwrite(fd, run.data(), run.size(), at), static_cast<ssize_t>(run.size()));
  }
  close(fd);
  return path;
}

std::vector<uint8_t> pread_of(const std::string& path, uint32_t at, uint32_t len) {
  std::vector<uint8_t> out(len);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = pread(fd, out.data(), len, at);
  close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::vector<uint8_t> read_of(const mem_reader* reader, uint32_t at, uint32_t len) {
  std::vector<uint8_t> out(len);
  out.resize(mem_reader_read(reader, at, out.data(), len));
  return out;
}

mem_reader* open_reader(const std::string& path) {
  mem_reader* reader = nullptr;
  EXPECT_EQ(image_file_reader_open(path.c_str(), &reader), 0);
  return reader;
}

constexpr uint32_t kPiece = IMAGE_FILE_PIECE_SIZE;

TEST(ImageFileReader, ReadsEqualTheFileAcrossPiecesAndWindows) {
  const uint32_t size = 2 * kPiece + 0x3000;
  std::string path = make_file(size, {0, kPiece - 0x800, 2 * kPiece - 0x800, size - 0x1000});
  mem_reader* reader = open_reader(path);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(image_file_reader_window_size(reader), 0u);  // nothing until a window is set
  struct window_case {
    uint32_t offset, length;  // the window
    uint32_t at, len;         // one read in it
    uint32_t expect;          // bytes it delivers
  } cases[] = {
      {0, 0xFFFFFFFFu, 0, 16, 16},                              // the first bytes
      {0, 0xFFFFFFFFu, kPiece - 0x10, 0x20, 0x20},              // across the first boundary
      {0, 0xFFFFFFFFu, kPiece - 0x400, kPiece + 0x800, kPiece + 0x800},  // across two
      {0, 0xFFFFFFFFu, size - 8, 64, 8},                        // cut at the file's end
      {0, 0xFFFFFFFFu, size, 4, 0},                             // at the end
      {kPiece - 0x700, 0x200, 0, 0x400, 0x200},                 // cut at the window's end
      {kPiece - 0x700, 0xFFFFFFFFu, 0x600, 0x200, 0x200},       // a window across a boundary
      {size - 0x1000, 0xFFFFFFFFu, 0xF00, 0x400, 0x100},        // the last piece's tail
  };
  for (const window_case& c : cases) {
    ASSERT_EQ(image_file_reader_set_window(reader, c.length, c.offset), 0) << c.offset;
    std::vector<uint8_t> got = read_of(reader, c.at, c.len);
    ASSERT_EQ(got.size(), c.expect) << c.offset << " + " << c.at;
    EXPECT_EQ(got, pread_of(path, c.offset + c.at, c.expect)) << c.offset << " + " << c.at;
  }
  EXPECT_EQ(image_file_reader_set_window(reader, 16, size), ZV_ERR_RANGE);
  EXPECT_EQ(image_file_reader_window_size(reader), 0u);
  EXPECT_EQ(read_of(reader, 0, 4).size(), 0u);

  uint64_t device, inode;
  uint32_t file_size;
  ASSERT_TRUE(image_file_reader_identity(reader, &device, &inode, &file_size));
  EXPECT_EQ(file_size, size);
  mem_reader_release(reader);
  EXPECT_EQ(image_file_pool_get_counts().pieces, 0u);
  EXPECT_EQ(image_file_pool_get_counts().open_files, 0u);

  mem_reader* none = nullptr;
  EXPECT_EQ(image_file_reader_open("/tmp", &none), ZV_ERR_INVALID);
  EXPECT_EQ(image_file_reader_open("/nonexistent/image_file_reader", &none), ENOENT);
  EXPECT_EQ(none, nullptr);
  unlink(path.c_str());
}

TEST(ImageFileReader, FilesFarLargerThanTheBudgetStayWithinIt) {
  // Three sparse files of 3 budgets each, one mark in every piece; reading
  // every piece of each, round after round, must keep to the budget and
  // still give the file's bytes.
  const uint32_t size = 3 * IMAGE_FILE_MAPPED_MAX;
  std::vector<uint32_t> marks;
  for (uint32_t at = 0x100; at < size; at += kPiece) marks.push_back(at);
  std::vector<std::string> paths;
  std::vector<mem_reader*> readers;
  for (int i = 0; i < 3; i++) {
    paths.push_back(make_file(size, marks));
    readers.push_back(open_reader(paths.back()));
    ASSERT_NE(readers.back(), nullptr);
    ASSERT_EQ(image_file_reader_set_window(readers.back(), 0xFFFFFFFFu, 0), 0);
  }
  image_file_pool_counts before = image_file_pool_get_counts();
  int wrong = 0;
  for (int round = 0; round < 2; round++) {
    for (mem_reader* reader : readers) {
      for (uint32_t at : marks) {
        uint8_t b[2];
        if (mem_reader_read(reader, at, b, 2) != 2 || b[0] != pattern(at) ||
            b[1] != pattern(at + 1)) {
          wrong++;
        }
        ASSERT_LE(image_file_pool_get_counts().mapped_bytes, IMAGE_FILE_MAPPED_MAX);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  image_file_pool_counts after = image_file_pool_get_counts();
  EXPECT_LE(after.mapped_bytes_peak, IMAGE_FILE_MAPPED_MAX);
  EXPECT_LE(after.pieces, IMAGE_FILE_PIECES_MAX);
  EXPECT_GE(after.maps - before.maps, 2u * 3 * marks.size());
  EXPECT_GT(after.unmaps, before.unmaps);
  for (mem_reader* reader : readers) mem_reader_release(reader);
  EXPECT_EQ(image_file_pool_get_counts().mapped_bytes, 0u);
  for (const std::string& p : paths) unlink(p.c_str());
}

TEST(ImageFileReader, AClosedReaderOpensItsFilePerPieceAndNoOtherFile) {
  const uint32_t size = 3 * kPiece;
  std::string path = make_file(size, {0, kPiece, 2 * kPiece});
  mem_reader* reader = open_reader(path);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(image_file_reader_set_window(reader, 0xFFFFFFFFu, 0), 0);
  EXPECT_EQ(image_file_pool_get_counts().open_files, 1u);
  image_file_pool_counts before = image_file_pool_get_counts();
  EXPECT_EQ(read_of(reader, 0, 64), pread_of(path, 0, 64));  // with the open's descriptor
  image_file_reader_close(reader);
  EXPECT_EQ(image_file_pool_get_counts().open_files, 0u);
  // A piece already mapped needs no descriptor; a new one opens the file
  // for its mmap and holds nothing after it.
  EXPECT_EQ(read_of(reader, 16, 64), pread_of(path, 16, 64));
  EXPECT_EQ(image_file_pool_get_counts().reopens, before.reopens);
  EXPECT_EQ(read_of(reader, kPiece, 64), pread_of(path, kPiece, 64));
  EXPECT_EQ(image_file_pool_get_counts().reopens, before.reopens + 1);
  EXPECT_EQ(image_file_pool_get_counts().open_files, 0u);

  // Another file at the path: what is mapped still reads, the rest reads
  // nothing, and the path is not tried again.
  std::string other = make_file(size, {0, kPiece, 2 * kPiece});
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(read_of(reader, kPiece + 8, 4), pread_of(path, kPiece + 8, 4));
  EXPECT_EQ(read_of(reader, 2 * kPiece, 4).size(), 0u);
  EXPECT_EQ(read_of(reader, 2 * kPiece, 4).size(), 0u);
  EXPECT_EQ(image_file_pool_get_counts().reopens, before.reopens + 2);
  mem_reader_release(reader);
  EXPECT_EQ(image_file_pool_get_counts().pieces, 0u);
  unlink(path.c_str());
}

}  // namespace
