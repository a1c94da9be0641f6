// A tiny assembler for call-frame test data: little-endian fields, LEB128,
// and back-patched entry lengths, placed at chosen reader offsets of one
// buffer that a buffer reader then serves.
#ifndef ZV_TESTS_CFI_CFI_BYTES_H
#define ZV_TESTS_CFI_CFI_BYTES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dumper/memory/mem_reader.h"

class cfi_bytes {
 public:
  size_t pos() const { return data_.size(); }
  // Pads with `fill` up to `offset`.
  cfi_bytes& at(size_t offset, uint8_t fill = 0) {
    if (data_.size() < offset) data_.resize(offset, fill);
    return *this;
  }
  cfi_bytes& u8(uint8_t v) {
    data_.push_back(v);
    return *this;
  }
  cfi_bytes& u16(uint16_t v) { return raw(&v, 2); }
  cfi_bytes& u32(uint32_t v) { return raw(&v, 4); }
  cfi_bytes& u64(uint64_t v) { return raw(&v, 8); }
  cfi_bytes& uleb(uint64_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      data_.push_back(v != 0 ? (b | 0x80) : b);
    } while (v != 0);
    return *this;
  }
  cfi_bytes& sleb(int64_t v) {
    for (;;) {
      uint8_t b = v & 0x7F;
      v >>= 7;
      bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
      data_.push_back(done ? b : (b | 0x80));
      if (done) return *this;
    }
  }
  cfi_bytes& str(const char* s) { return raw(s, strlen(s) + 1); }
  cfi_bytes& raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    data_.insert(data_.end(), b, b + n);
    return *this;
  }
  // Opens a 32-bit entry: its length is patched by end_entry.
  size_t begin_entry() {
    size_t at = pos();
    u32(0);
    return at;
  }
  void end_entry(size_t at) {
    uint32_t len = static_cast<uint32_t>(pos() - at - 4);
    memcpy(&data_[at], &len, 4);
  }
  void put_u32(size_t at, uint32_t v) { memcpy(&data_[at], &v, 4); }
  std::vector<uint8_t>& data() { return data_; }

  // A buffer reader over a copy of the bytes (the reader owns it).
  mem_reader* reader() const {
    uint8_t* copy = static_cast<uint8_t*>(malloc(data_.size() + 1));
    if (!data_.empty()) memcpy(copy, data_.data(), data_.size());
    return buffer_reader_create(copy, static_cast<uint32_t>(data_.size()));
  }

 private:
  std::vector<uint8_t> data_;
};

// Frees a reader made by cfi_bytes::reader.
inline void cfi_bytes_free(mem_reader* reader) {
  mem_reader_release(reader);
}

#endif
