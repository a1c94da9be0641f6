/*
 * Each call decodes one value through a temporary dwarf_cursor built from the index, then stores
 * the offset back, so successive calls continue where the last one stopped. The read-ahead window
 * goes away with that cursor, so no bytes carry over between calls.
 */
#include "dumper/cfi/cfi_reader.h"

#include "dumper/cfi/cfi_index.h"

namespace {

// A cursor at the index's position; `done` hands the position back.
struct index_cursor {
  explicit index_cursor(cfi_index* index) : index_(index) {
    dwarf_cursor_init(&cursor, index->reader, index->cursor, DWARF_NO_END);
    cursor.pcrel_base = index->pcrel_base;
    cursor.datarel_base = index->datarel_base;
  }
  int done(int rc) {
    // The read is the argument of done, so it has already moved the offset; after a failure this
    // stores the old position again.
    index_->cursor = cursor.offset;
    return rc;
  }
  dwarf_cursor cursor;

 private:
  cfi_index* index_;
};

}  // namespace

int cfi_read(cfi_index* index, void* dst, uint32_t n) {
  index_cursor c(index);
  return c.done(dwarf_cursor_read(&c.cursor, dst, n));
}

int cfi_read_uleb128(cfi_index* index, uint64_t* value) {
  index_cursor c(index);
  return c.done(dwarf_cursor_uleb128(&c.cursor, value));
}

int cfi_read_sleb128(cfi_index* index, int64_t* value) {
  index_cursor c(index);
  return c.done(dwarf_cursor_sleb128(&c.cursor, value));
}

int cfi_read_encoded(cfi_index* index, uint8_t encoding, uint64_t* value) {
  index_cursor c(index);
  return c.done(dwarf_cursor_encoded(&c.cursor, encoding, value));
}
