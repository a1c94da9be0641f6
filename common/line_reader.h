// Lines of a file read in large blocks: what fgets gives, with one read()
// per block instead of stdio's small buffer, and no allocation (the caller
// owns the block). For /proc files of tens of thousands of lines, whose
// kernel cost is per read() call as much as per byte.
#ifndef ZV_COMMON_LINE_READER_H
#define ZV_COMMON_LINE_READER_H

#include <stddef.h>

struct line_reader {
  int fd;
  char* block;
  size_t block_size;
  size_t position;  // next byte of block to hand out
  size_t filled;    // bytes of block holding file data
  bool at_end;      // end of file or a read error seen
};

// Starts reading fd through block (block_size bytes, at least 1).
void line_reader_init(line_reader* reader, int fd, char* block, size_t block_size);

// As fgets(line, size, stream): copies the next line with its newline, or
// its first size - 1 bytes when it is longer (the rest comes as the next
// line), and a NUL. False, with line untouched, when nothing is left (end
// of file or a read error; EINTR repeats). size must be at least 2.
bool line_reader_next(line_reader* reader, char* line, size_t size);

#endif
