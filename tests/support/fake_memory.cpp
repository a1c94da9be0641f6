/*
 * Keeps the fake process memory as a map from page start to page contents. The setters all write
 * through page_for, which creates a missing page filled with zeros, while read_op only looks pages
 * up, so reading never makes a hole disappear. Code under test reaches read_op through the ops
 * table the constructor puts into reader_.
 */
#include "fake_memory.h"

#include <string.h>

fake_memory::fake_memory() {
  static const mem_reader_ops ops = {&fake_memory::destroy_op, &fake_memory::read_op};
  reader_.state = this;
  reader_.ops = &ops;
}

uint8_t* fake_memory::page_for(target_addr address) {
  target_addr page = address - address % kPage;
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    it = pages_.emplace(page, std::array<uint8_t, kPage>()).first;
    it->second.fill(0);
  }
  return it->second.data();
}

void fake_memory::set_u8(target_addr address, uint8_t value) {
  page_for(address)[address % kPage] = value;
}

void fake_memory::set_u32(target_addr address, uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  set_bytes(address, bytes, 4);
}

void fake_memory::set_word(target_addr address, target_addr value) {
  uint8_t bytes[TARGET_ADDR_SIZE];
  for (uint32_t i = 0; i < TARGET_ADDR_SIZE; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  set_bytes(address, bytes, TARGET_ADDR_SIZE);
}

// Copies page by page, since neighbouring pages are not adjacent in host memory: 8 bytes at 0x1ffe
// go as 2 bytes into page 0x1000 and 6 into page 0x2000.
void fake_memory::set_bytes(target_addr address, const void* data, uint32_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < len) {
    target_addr at = address + done;
    uint32_t n = kPage - static_cast<uint32_t>(at % kPage);
    if (n > len - done) n = len - done;
    memcpy(page_for(at) + at % kPage, in + done, n);
    done += n;
  }
}

void fake_memory::map(target_addr address, uint32_t len) {
  if (len == 0) return;
  target_addr first = address - address % kPage;
  target_addr last = address + (len - 1);
  last -= last % kPage;
  // Ends on equality with the last page: with a range in the topmost page, page += kPage would
  // wrap to 0 and a <= test would never fail.
  for (target_addr page = first;; page += kPage) {
    page_for(page);
    if (page == last) break;
  }
}

void fake_memory::unmap_page(target_addr address) { pages_.erase(address - address % kPage); }

uint32_t fake_memory::read_op(void* state, target_addr address, void* dst, uint32_t len) {
  fake_memory* self = static_cast<fake_memory*>(state);
  self->reads_++;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t total = 0;
  while (total < len) {
    target_addr at = address + total;
    if (at < address) break;  // wrapped past the top of the address space
    target_addr page = at - at % kPage;
    auto it = self->pages_.find(page);
    if (it == self->pages_.end()) break;
    uint32_t n = kPage - static_cast<uint32_t>(at - page);
    if (n > len - total) n = len - total;
    memcpy(out + total, it->second.data() + (at - page), n);
    total += n;
  }
  // A read cut short at a hole adds just its prefix; one that starts in a hole returns 0 yet still
  // counts in reads_.
  self->bytes_ += total;
  return total;
}

// The object owns nothing the reader could release; it stays usable.
void fake_memory::destroy_op(mem_reader*) {}
