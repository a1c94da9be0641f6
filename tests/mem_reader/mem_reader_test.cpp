// Buffer and file readers: bounds of reads, the file window's placement and
// cutting, and the release of what each variant owns.
#include "dumper/memory/mem_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace {

// The low byte of i * 7 repeats every 256 bytes, so i >> 8 is added to tell the blocks apart.
// Offset 0x1234 gives 0x6C + 0x12 = 0x7E while 0x234 gives 0x6C + 0x02 = 0x6E, so a window mapped
// one page off shows up.
uint8_t pattern(uint32_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8)); }

class TempFile {
 public:
  explicit TempFile(uint32_t size) {
    // mkstemp writes the chosen name over the X's, so the template has to be a writable array and
    // path_ is copied after the call.
    char name[] = "/tmp/mem_reader_test_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = pattern(i);
    EXPECT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// A file reader with the file opened, as the map code prepares it.
mem_reader* open_file_reader(const TempFile& file) {
  mem_reader* reader = file_reader_create();
  if (reader == nullptr) return nullptr;
  // The descriptor belongs to the reader's state from here on: mem_reader_destroy closes it, so
  // the tests do not. A failed open leaves -1 there.
  file_reader_get_state(reader)->fd = open(file.path(), O_RDONLY | O_CLOEXEC);
  return reader;
}

TEST(BufferReader, ReadsAreClampedToTheBuffer) {
  uint8_t* data = static_cast<uint8_t*>(malloc(32));
  for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(i);
  mem_reader* reader = buffer_reader_create(data, 32);
  ASSERT_NE(reader, nullptr);
  uint8_t out[16];
  EXPECT_EQ(mem_reader_read(reader, 32, out, 16), 0u);
  // A 32-bit sum of this offset and 16 wraps to 15, so a bound test on the sum alone would let the
  // read through.
  EXPECT_EQ(mem_reader_read(reader, 0xFFFFFFFFu, out, 16), 0u);
  EXPECT_EQ(mem_reader_read(reader, 31, out, 16), 1u);
  EXPECT_EQ(out[0], 31);
  EXPECT_EQ(mem_reader_read(reader, 4, out, 16), 16u);
  EXPECT_EQ(out[15], 19);
  // Destroy clears the state but leaves the struct to the caller, which is why a read on it can
  // still be tried, giving 0 bytes, before the free.
  mem_reader_destroy(reader);
  EXPECT_EQ(reader->state, nullptr);
  EXPECT_EQ(mem_reader_read(reader, 0, out, 1), 0u);
  free(reader);
}

TEST(FileReader, WindowStartsAtTheRequestedOffset) {
  TempFile file(0x10000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);
  file_reader_state* state = file_reader_get_state(reader);
  ASSERT_EQ(state->owner, reader);
  ASSERT_GE(state->fd, 0);
  ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);

  // mmap takes page-aligned file offsets, so 0x1234 is split into a mapping at 0x1000 and a delta
  // of 0x234; data points past the delta, and size counts from there.
  ASSERT_EQ(file_reader_map(state, 0x100, 0x1234, 0x10000), 0);
  EXPECT_EQ(state->page_delta, 0x234u);
  EXPECT_EQ(state->size, 0x100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(state->data - state->page_delta) % 4096, 0u);

  uint8_t out[16];
  ASSERT_EQ(mem_reader_read(reader, 0, out, 16), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], pattern(0x1234 + i)) << i;
  EXPECT_EQ(mem_reader_read(reader, 0x100, out, 16), 0u);
  ASSERT_EQ(mem_reader_read(reader, 0xFF, out, 16), 1u);
  EXPECT_EQ(out[0], pattern(0x1234 + 0xFF));

  mem_reader_destroy(reader);
  free(reader);
}

TEST(FileReader, WindowIsCutAtTheEndOfTheFile) {
  TempFile file(0x10000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);
  file_reader_state* state = file_reader_get_state(reader);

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
    // There is no unmap between the cases: each call has to replace the window the previous one
    // left. In the wrapping case 0xFFFFFF00 + 0x234 is 0x134 in 32 bits, yet the size must be
    // 0x10000 - 0x1234 = 0xEDCC.
    ASSERT_EQ(file_reader_map(state, c.length, c.offset, 0x10000), 0) << c.offset;
    EXPECT_EQ(state->size, c.expected_size) << c.offset << " " << c.length;
    uint8_t last = 0;
    ASSERT_EQ(mem_reader_read(reader, state->size - 1, &last, 4), 1u);
    EXPECT_EQ(last, pattern(c.offset + c.expected_size - 1));
  }
  mem_reader_destroy(reader);
  free(reader);
}

TEST(FileReader, OffsetAtOrPastTheEndFailsAndLeavesNothingMapped) {
  TempFile file(0x3000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);
  file_reader_state* state = file_reader_get_state(reader);
  // A window is mapped first so that the failing call below shows the old one being dropped too,
  // not just that no new one appears.
  ASSERT_EQ(file_reader_map(state, 0x100, 0, 0x3000), 0);
  EXPECT_EQ(file_reader_map(state, 0x100, 0x3000, 0x3000), ZV_ERR_RANGE);
  EXPECT_EQ(state->data, nullptr);
  EXPECT_EQ(state->size, 0u);
  EXPECT_EQ(state->page_delta, 0u);
  uint8_t out;
  EXPECT_EQ(mem_reader_read(reader, 0, &out, 1), 0u);
  EXPECT_EQ(file_reader_map(state, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x3000), ZV_ERR_RANGE);
  mem_reader_destroy(reader);
  free(reader);
}

TEST(FileReader, MmapFailureReturnsErrno) {
  mem_reader* reader = file_reader_create();
  ASSERT_NE(reader, nullptr);
  file_reader_state* state = file_reader_get_state(reader);
  // Offset 0 lies inside the claimed 0x1000 bytes, so it is mmap that refuses the descriptor, and
  // its errno comes back as a positive number.
  EXPECT_EQ(file_reader_map(state, 0x100, 0, 0x1000), EBADF);  // fd still -1
  EXPECT_EQ(state->data, nullptr);
  mem_reader_destroy(reader);  // closes nothing, frees the state
  EXPECT_EQ(reader->state, nullptr);
  free(reader);
}

TEST(FileReader, DestroyUnmapsAndClosesTheFile) {
  TempFile file(0x2000);
  mem_reader* reader = open_file_reader(file);
  ASSERT_NE(reader, nullptr);
  file_reader_state* state = file_reader_get_state(reader);
  int fd = state->fd;
  ASSERT_EQ(file_reader_map(state, 0xFFFFFFFFu, 0x10, 0x2000), 0);
  // Unmapping leaves the descriptor open, which the second map relies on.
  file_reader_unmap(state);
  EXPECT_EQ(state->data, nullptr);
  EXPECT_EQ(state->size, 0u);
  ASSERT_EQ(file_reader_map(state, 0xFFFFFFFFu, 0x10, 0x2000), 0);
  mem_reader_destroy(reader);
  EXPECT_EQ(reader->state, nullptr);
  // F_GETFD fails on a number that is not open, so -1 shows the close.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(file_reader_get_state(reader), nullptr);
  free(reader);
}

}  // namespace
