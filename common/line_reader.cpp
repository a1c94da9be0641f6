/*
 * Hands out lines from a caller-owned block that is refilled by read() once all its bytes are
 * used. position and filled bound the unread bytes, and both copying entry points go through
 * copy_line, which joins the pieces of a line spanning several blocks.
 */
#include "common/line_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

void line_reader_init(line_reader* reader, int fd, char* block, size_t block_size) {
  reader->fd = fd;
  reader->block = block;
  reader->block_size = block_size;
  reader->position = 0;
  reader->filled = 0;
  // An unusable descriptor or block starts out at the end, so refill never calls read() with it.
  reader->at_end = fd < 0 || block == nullptr || block_size == 0;
}

namespace {

bool refill(line_reader* reader) {
  if (reader->at_end) return false;
  for (;;) {
    ssize_t got = read(reader->fd, reader->block, reader->block_size);
    if (got < 0 && errno == EINTR) continue;
    // End of file and errors both latch at_end; later calls don't read again.
    if (got <= 0) {
      reader->at_end = true;
      return false;
    }
    reader->position = 0;
    reader->filled = static_cast<size_t>(got);
    return true;
  }
}

// Copies the next line with its newline, or its first size - 1 bytes, and
// a NUL; returns its length, 0 when nothing is left.
size_t copy_line(line_reader* reader, char* line, size_t size) {
  size_t length = 0;
  while (length < size - 1) {
    if (reader->position == reader->filled && !refill(reader)) break;
    size_t available = reader->filled - reader->position;
    size_t room = size - 1 - length;
    size_t take = available < room ? available : room;
    const char* from = reader->block + reader->position;
    const void* newline = memchr(from, '\n', take);
    // The + 1 takes the newline too: "ab\ncd" gives 3.
    if (newline != nullptr) take = static_cast<size_t>(static_cast<const char*>(newline) - from) + 1;
    memcpy(line + length, from, take);
    length += take;
    reader->position += take;
    if (newline != nullptr) break;
  }
  if (length != 0) line[length] = '\0';
  return length;
}

}  // namespace

bool line_reader_next(line_reader* reader, char* line, size_t size) {
  if (size < 2) return false;
  return copy_line(reader, line, size) != 0;
}

char* line_reader_copy_piece(line_reader* reader, char* copy, size_t size, size_t* length) {
  if (size < 2) return nullptr;
  size_t copied = copy_line(reader, copy, size);
  if (copied == 0) return nullptr;
  // An empty line becomes length 0 with a non-null result, distinct from the end.
  if (copy[copied - 1] == '\n') copy[--copied] = '\0';
  *length = copied;
  return copy;
}
