#include "fake_memory.h"

#include <string.h>

fake_memory::fake_memory() {
  static const mem_reader_ops ops = {&fake_memory::destroy_op, &fake_memory::read_op};
  reader_.state = this;
  reader_.ops = &ops;
}

uint8_t* fake_memory::page_for(uint32_t address) {
  uint32_t page = address - address % kPage;
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    it = pages_.emplace(page, std::array<uint8_t, kPage>()).first;
    it->second.fill(0);
  }
  return it->second.data();
}

void fake_memory::set_u8(uint32_t address, uint8_t value) {
  page_for(address)[address % kPage] = value;
}

void fake_memory::set_u32(uint32_t address, uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  set_bytes(address, bytes, 4);
}

void fake_memory::set_bytes(uint32_t address, const void* data, uint32_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < len) {
    uint32_t at = address + done;
    uint32_t n = kPage - at % kPage;
    if (n > len - done) n = len - done;
    memcpy(page_for(at) + at % kPage, in + done, n);
    done += n;
  }
}

void fake_memory::map(uint32_t address, uint32_t len) {
  if (len == 0) return;
  uint32_t first = address - address % kPage;
  uint32_t last = address + (len - 1);
  last -= last % kPage;
  for (uint32_t page = first;; page += kPage) {
    page_for(page);
    if (page == last) break;
  }
}

void fake_memory::unmap_page(uint32_t address) { pages_.erase(address - address % kPage); }

uint32_t fake_memory::read_op(void* state, uint32_t address, void* dst, uint32_t len) {
  fake_memory* self = static_cast<fake_memory*>(state);
  self->reads_++;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t total = 0;
  while (total < len) {
    uint32_t at = address + total;
    if (at < address) break;  // wrapped past the top of the address space
    uint32_t page = at - at % kPage;
    auto it = self->pages_.find(page);
    if (it == self->pages_.end()) break;
    uint32_t n = kPage - (at - page);
    if (n > len - total) n = len - total;
    memcpy(out + total, it->second.data() + (at - page), n);
    total += n;
  }
  self->bytes_ += total;
  return total;
}

// The object owns nothing the reader could release; it stays usable.
void fake_memory::destroy_op(mem_reader*) {}
