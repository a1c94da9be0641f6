// Buffer and file readers: bounds of reads, the file window's placement and
// cutting, and the release of what each variant owns.
#include "dumper/memory/mem_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "test_files.h"

namespace {

// The product alone repeats every 256 bytes, since 7 * 256 is 0 modulo 256. The i >> 8 term moves
// each 256-byte block on by one, so a window off by a 4096-byte page shows as a difference of 16.
// For example pattern(0x1234) is 0x6C + 0x12 = 0x7E, while pattern(0x2234) is 0x8E.
uint8_t pattern(uint32_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8)); }

class TempFile {
 public:
  explicit TempFile(uint32_t size) {
    int fd = make_temp_file("mem_reader_test_", &path_);
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = pattern(i);
    // A constructor cannot use the ASSERT macros, which return from the function, so a short write
    // is recorded and the test goes on.
    EXPECT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Returns null when the open fails, since reader starts null; callers therefore assert on the
// result before using it.
mem_reader* open_file_reader(const TempFile& file) {
  mem_reader* reader = nullptr;
  EXPECT_EQ(file_reader_open(file.path(), &reader), 0);
  return reader;
}

TEST(BufferReader, ReadsAreClampedToTheBuffer) {
  // The test never frees this block itself: it is handed to the reader, which is what has to
  // release it.
  uint8_t* data = static_cast<uint8_t*>(malloc(32));
  for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(i);
  mem_reader* reader = buffer_reader_create(data, 32);
  ASSERT_NE(reader, nullptr);
  uint8_t out[16];
  EXPECT_EQ(mem_reader_read(reader, 32, out, 16), 0u);
  // A bound computed as offset + count in 32 bits would wrap here to 15 and look as if it lay
  // inside the 32 bytes.
  EXPECT_EQ(mem_reader_read(reader, 0xFFFFFFFFu, out, 16), 0u);
  EXPECT_EQ(mem_reader_read(reader, 31, out, 16), 1u);
  EXPECT_EQ(out[0], 31);
  EXPECT_EQ(mem_reader_read(reader, 4, out, 16), 16u);
  EXPECT_EQ(out[15], 19);
  // Destroy clears the state but leaves the mem_reader itself allocated, so it can still be
  // queried, reads nothing, and needs the separate free below.
  mem_reader_destroy(reader);
  EXPECT_EQ(reader->state, nullptr);
  EXPECT_EQ(mem_reader_read(reader, 0, out, 1), 0u);
  free(reader);
}

TEST(FileReader, OpenExaminesTheFile) {
  TempFile file(0x1234);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);
  struct stat st;
  ASSERT_EQ(stat(file.path(), &st), 0);
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t size = 0;
  ASSERT_TRUE(file_reader_identity(reader, &device, &inode, &size));
  EXPECT_EQ(device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(size, 0x1234u);
  EXPECT_GE(file_reader_fd(reader), 0);
  EXPECT_EQ(file_reader_window_size(reader), 0u);  // nothing mapped yet
  uint8_t out;
  EXPECT_EQ(mem_reader_read(reader, 0, &out, 1), 0u);
  mem_reader_release(reader);
}

TEST(FileReader, OpenRefusesWhatIsNotARegularFile) {
  // A non-null junk value, so the null seen afterwards must have been written by the failing open.
  mem_reader* reader = reinterpret_cast<mem_reader*>(1);
  EXPECT_EQ(file_reader_open("/tmp", &reader), ZV_ERR_INVALID);
  EXPECT_EQ(reader, nullptr);
  reader = reinterpret_cast<mem_reader*>(1);
  EXPECT_EQ(file_reader_open("/nonexistent/mem_reader_test", &reader), ENOENT);
  EXPECT_EQ(reader, nullptr);
  // A FIFO is neither waited on nor read.
  std::string dir = make_temp_dir("mem_reader_fifo_");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain blocking open would hang the test.
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(file_reader_open(fifo.c_str(), &reader), ZV_ERR_INVALID);
  EXPECT_EQ(reader, nullptr);
  unlink(fifo.c_str());
  rmdir(dir.c_str());
  // Another reader has no file.
  mem_reader* buffer = buffer_reader_create(nullptr, 0);
  ASSERT_NE(buffer, nullptr);
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t size = 0;
  EXPECT_FALSE(file_reader_identity(buffer, &device, &inode, &size));
  EXPECT_EQ(file_reader_map(buffer, 1, 0), ZV_ERR_INVALID);
  EXPECT_EQ(file_reader_fd(buffer), -1);
  mem_reader_release(buffer);
  mem_reader_release(nullptr);
}

TEST(FileReader, WindowStartsAtTheRequestedOffset) {
  TempFile file(0x10000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);

  // Not page-aligned: the mapping starts at the page, the window inside it.
  ASSERT_EQ(file_reader_map(reader, 0x100, 0x1234), 0);
  EXPECT_EQ(file_reader_window_size(reader), 0x100u);

  uint8_t out[16];
  ASSERT_EQ(mem_reader_read(reader, 0, out, 16), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], pattern(0x1234 + i)) << i;
  // The file goes on past this point, and so does the page that holds it, but the window's own
  // length is the limit.
  EXPECT_EQ(mem_reader_read(reader, 0x100, out, 16), 0u);
  ASSERT_EQ(mem_reader_read(reader, 0xFF, out, 16), 1u);
  EXPECT_EQ(out[0], pattern(0x1234 + 0xFF));

  mem_reader_release(reader);
}

TEST(FileReader, WindowIsCutAtTheEndOfTheFile) {
  TempFile file(0x10000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);

  // Lengths may exceed what the file holds; expected_size is the smaller of length and the bytes
  // left after offset. In the second case the page delta is 0x234, and 0xFFFFFF00 + 0x234 wraps to
  // 0x134 in 32 bits, so the cut must not rely on that sum.
  struct Case {
    uint32_t length, offset, expected_size;
  } cases[] = {
      {0xFFFFFFFFu, 0x1234, 0x10000 - 0x1234},  // "to the end"
      {0xFFFFFF00u, 0x1234, 0x10000 - 0x1234},  // length + page delta wraps
      {0x20000, 0, 0x10000},                    // longer than the file
      {0x10000, 0, 0x10000},                    // exactly the file
      {0xFFFFFFFFu, 0xFFFF, 1},                 // last byte only
      {0x10, 0x2000, 0x10},                     // page-aligned offset
  };
  for (const Case& c : cases) {
    // The same reader is mapped again without an unmap between, so each call has to replace the
    // window before it.
    ASSERT_EQ(file_reader_map(reader, c.length, c.offset), 0) << c.offset;
    uint32_t size = file_reader_window_size(reader);
    EXPECT_EQ(size, c.expected_size) << c.offset << " " << c.length;
    uint8_t last = 0;
    // Asking for four bytes at the last offset and getting one shows that reads stop exactly at
    // the reported size, even in the last case, where the file continues.
    ASSERT_EQ(mem_reader_read(reader, size - 1, &last, 4), 1u);
    EXPECT_EQ(last, pattern(c.offset + c.expected_size - 1));
  }
  mem_reader_release(reader);
}

TEST(FileReader, OffsetAtOrPastTheEndFailsAndLeavesNothingMapped) {
  TempFile file(0x3000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);
  // A good window first, so that the size of 0 after the failure shows the old window was dropped,
  // not kept.
  ASSERT_EQ(file_reader_map(reader, 0x100, 0), 0);
  EXPECT_EQ(file_reader_map(reader, 0x100, 0x3000), ZV_ERR_RANGE);
  EXPECT_EQ(file_reader_window_size(reader), 0u);
  uint8_t out;
  EXPECT_EQ(mem_reader_read(reader, 0, &out, 1), 0u);
  EXPECT_EQ(file_reader_map(reader, 0xFFFFFFFFu, 0xFFFFFFFFu), ZV_ERR_RANGE);
  mem_reader_release(reader);
}

TEST(FileReader, ClosedFileKeepsItsWindowButMapsNoOther) {
  TempFile file(0x3000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);
  // Saved now because the reader reports -1 once closed; fcntl on the saved number then tells
  // whether the descriptor itself is gone.
  int fd = file_reader_fd(reader);
  ASSERT_EQ(file_reader_map(reader, 0x100, 0x10), 0);
  file_reader_close(reader);
  EXPECT_EQ(file_reader_fd(reader), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  uint8_t out = 0;
  // A mapping outlives the descriptor it was made from, so the window stays readable.
  ASSERT_EQ(mem_reader_read(reader, 0, &out, 1), 1u);
  EXPECT_EQ(out, pattern(0x10));
  // The failed attempt also costs the window that was still readable, as the size of 0 below
  // shows.
  EXPECT_EQ(file_reader_map(reader, 0x100, 0), EBADF);
  EXPECT_EQ(file_reader_window_size(reader), 0u);
  mem_reader_release(reader);
}

TEST(FileReader, DestroyUnmapsAndClosesTheFile) {
  TempFile file(0x2000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);
  int fd = file_reader_fd(reader);
  ASSERT_EQ(file_reader_map(reader, 0xFFFFFFFFu, 0x10), 0);
  // Unmapping drops only the window; the descriptor stays open, which is why the next map
  // succeeds.
  file_reader_unmap(reader);
  EXPECT_EQ(file_reader_window_size(reader), 0u);
  ASSERT_EQ(file_reader_map(reader, 0xFFFFFFFFu, 0x10), 0);
  // Called with a window mapped and the file open, so destroy has both to let go of.
  mem_reader_destroy(reader);
  EXPECT_EQ(reader->state, nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(file_reader_fd(reader), -1);
  free(reader);
}

}  // namespace
