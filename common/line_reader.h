// Lines of a file read in large blocks: what fgets gives, with one read()
// per block instead of stdio's small buffer, and no allocation (the caller
// owns the block), copied out or handed out in place. For /proc files of tens of thousands of lines, whose
// kernel cost is per read() call as much as per byte.
#ifndef ZV_COMMON_LINE_READER_H
#define ZV_COMMON_LINE_READER_H

#include <stddef.h>
#include <string.h>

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

// The copying half of line_reader_next_in_place, for a line that is not
// whole in the block.
char* line_reader_copy_piece(line_reader* reader, char* copy, size_t size, size_t* length);

// The same line (the same cuts for the same size) without its newline and
// mostly without a copy: where it lies whole in the block it is handed out
// there, its newline overwritten by a NUL; a line that crosses the block's
// end or is cut is copied into `copy` (size bytes), as line_reader_next
// copies it, and its newline dropped. *length is the line's bytes before
// that end (a NUL byte among them ends the text early). The text stays
// valid until the next call. Null when nothing is left. Inline: a large
// smaps file is half a million lines, and a call per line shows.
inline char* line_reader_next_in_place(line_reader* reader, char* copy, size_t size,
                                       size_t* length) {
  if (size < 2) return nullptr;
  // A newline within the piece's size - 1 bytes: the line is whole here.
  size_t available = reader->filled - reader->position;
  if (available > size - 1) available = size - 1;
  char* from = reader->block + reader->position;
  char* end = available == 0 ? nullptr : static_cast<char*>(memchr(from, '\n', available));
  if (end == nullptr) return line_reader_copy_piece(reader, copy, size, length);
  *length = static_cast<size_t>(end - from);
  reader->position += *length + 1;
  *end = '\0';
  return from;
}

#endif
