#include "dumper/memory/caching_reader.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/page_size.h"
#include "dumper/memory/process_memory.h"

namespace {

constexpr uint32_t kPage = CACHING_READER_PAGE_SIZE;
// The start of the last page of the build's address space (0xFFFFF000 in
// the i386 build).
constexpr target_addr kLastPage = TARGET_ADDR_MAX - (kPage - 1);

struct cached_page {
  target_addr address;  // page start (an offset of the inner reader)
  uint32_t length;   // readable bytes from the start (a whole page, in practice)
  bool valid;
};

struct caching_state {
  mem_reader* inner;
  bool own_inner;
  bool page_fits;  // the system page is the cache's page
  unsigned next;   // the slot to fill next, round robin
  caching_reader_counts counts;
  cached_page pages[CACHING_READER_PAGES];
  uint8_t data[CACHING_READER_PAGES][kPage];
};

// The slot holding the page at `page`, fetched on a miss.
const cached_page* cache_page(caching_state* s, target_addr page, const uint8_t** data) {
  for (unsigned i = 0; i < CACHING_READER_PAGES; i++) {
    if (s->pages[i].valid && s->pages[i].address == page) {
      s->counts.hits++;
      *data = s->data[i];
      return &s->pages[i];
    }
  }
  unsigned slot = s->next;
  s->next = (s->next + 1) % CACHING_READER_PAGES;
  s->counts.fills++;
  s->pages[slot].address = page;
  s->pages[slot].length = mem_reader_read(s->inner, page, s->data[slot], kPage);
  s->pages[slot].valid = true;
  *data = s->data[slot];
  return &s->pages[slot];
}

uint32_t caching_read(void* state, target_addr address, void* dst, uint32_t len) {
  caching_state* s = static_cast<caching_state*>(state);
  if (!s->page_fits || len > 2 * kPage || !mem_reader_pages_cheaply(s->inner)) {
    s->counts.passes++;
    return mem_reader_read(s->inner, address, dst, len);
  }
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t total = 0;
  while (total < len) {
    target_addr at = address + total;
    // process_vm_readv never reaches the last page, and a read that wraps
    // the address space ends there: leave both to the inner reader.
    if (at >= kLastPage || at < address) {
      s->counts.passes++;
      return total + mem_reader_read(s->inner, at, out + total, len - total);
    }
    target_addr page = at - at % kPage;
    const uint8_t* data = nullptr;
    const cached_page* p = cache_page(s, page, &data);
    uint32_t in_page = static_cast<uint32_t>(at - page);
    uint32_t n = p->length > in_page ? p->length - in_page : 0;
    if (n > len - total) n = len - total;
    memcpy(out + total, data + in_page, n);
    total += n;
    // A page that is not readable to its end ends the readable prefix.
    if (in_page + n < kPage) return total;
  }
  return total;
}

void caching_destroy(mem_reader* reader) {
  caching_state* s = static_cast<caching_state*>(reader->state);
  if (s != nullptr && s->own_inner) {
    mem_reader_release(s->inner);
  }
  free(s);
  reader->state = nullptr;
}

const mem_reader_ops caching_reader_ops = {caching_destroy, caching_read};

caching_state* get_state(const mem_reader* reader) {
  if (reader == nullptr || reader->ops != &caching_reader_ops) return nullptr;
  return static_cast<caching_state*>(reader->state);
}

}  // namespace

mem_reader* caching_reader_create(mem_reader* inner, bool own_inner) {
  mem_reader* reader = static_cast<mem_reader*>(calloc(1, sizeof(mem_reader)));
  // Only the page headers need zeroing; the page bytes are written before
  // they are read.
  caching_state* s = static_cast<caching_state*>(malloc(sizeof(caching_state)));
  if (reader == nullptr || s == nullptr) {
    free(reader);
    free(s);
    return nullptr;
  }
  s->inner = inner;
  s->own_inner = own_inner;
  s->page_fits = system_page_size() == kPage;
  s->next = 0;
  memset(&s->counts, 0, sizeof(s->counts));
  memset(s->pages, 0, sizeof(s->pages));
  reader->state = s;
  reader->ops = &caching_reader_ops;
  return reader;
}

void caching_reader_forget(mem_reader* reader) {
  caching_state* s = get_state(reader);
  if (s == nullptr) return;
  for (cached_page& p : s->pages) p.valid = false;
  s->next = 0;
}

caching_reader_counts caching_reader_get_counts(const mem_reader* reader) {
  const caching_state* s = get_state(reader);
  caching_reader_counts none = {0, 0, 0};
  return s == nullptr ? none : s->counts;
}

mem_reader* caching_reader_inner(const mem_reader* reader) {
  const caching_state* s = get_state(reader);
  return s == nullptr ? nullptr : s->inner;
}
