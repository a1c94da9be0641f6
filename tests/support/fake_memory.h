// A process memory for tests: sparse 4 KiB pages set by address, read
// through the mem_reader interface (offset = address) exactly as the
// dumper reads a stopped process. A page exists once any byte of it is
// set (its other bytes read as 0); a read returns the prefix up to the
// first page that does not exist, like process_vm_readv at a hole.
#ifndef ZV_TESTS_SUPPORT_FAKE_MEMORY_H
#define ZV_TESTS_SUPPORT_FAKE_MEMORY_H

#include <stdint.h>

#include <array>
#include <map>
#include <vector>

#include "dumper/memory/mem_reader.h"

class fake_memory {
 public:
  static const uint32_t kPage = 4096;

  fake_memory();
  fake_memory(const fake_memory&) = delete;
  fake_memory& operator=(const fake_memory&) = delete;

  // The reader; valid while this object lives.
  mem_reader* reader() { return &reader_; }

  void set_u8(target_addr address, uint8_t value);
  void set_u32(target_addr address, uint32_t value);  // little-endian
  // An address-sized word, little-endian: 4 bytes in the i386 build, 8 in
  // the 64-bit ones.
  void set_word(target_addr address, target_addr value);
  void set_bytes(target_addr address, const void* data, uint32_t len);
  void set_bytes(target_addr address, const std::vector<uint8_t>& data) {
    set_bytes(address, data.data(), static_cast<uint32_t>(data.size()));
  }
  // Makes [address, address + len) exist (zero where not set yet).
  void map(target_addr address, uint32_t len);
  // Removes the page holding address.
  void unmap_page(target_addr address);
  void clear() { pages_.clear(); }

  // Reads that reached this memory, and the bytes they delivered.
  uint64_t reads() const { return reads_; }
  uint64_t bytes_read() const { return bytes_; }

 private:
  static uint32_t read_op(void* state, target_addr address, void* dst, uint32_t len);
  static void destroy_op(mem_reader* reader);
  uint8_t* page_for(target_addr address);

  std::map<target_addr, std::array<uint8_t, kPage>> pages_;
  mem_reader reader_;
  uint64_t reads_ = 0;
  uint64_t bytes_ = 0;
};

#endif
