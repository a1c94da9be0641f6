#include "dumper/elf/elf_symbol_index.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/error.h"
#include "dumper/elf/elf_class.h"
#include "dumper/elf/elf_image.h"
#include "dumper/memory/mem_reader.h"

namespace {

typedef elf_class::Sym Sym;

// Sort keys: the symbol's value above its position in the list. In the
// i386 build both fit one 64-bit word; a 64-bit value needs a wider one.
#if TARGET_ADDR_BITS == 64
__extension__ typedef unsigned __int128 span_key;
#else
typedef uint64_t span_key;
#endif

// One read fetches this many bytes of symbols: a page of a file mapping or
// one system call through a remote reader, instead of one per symbol.
constexpr uint32_t kBlockBytes = 4096;

struct span_list {
  elf_symbol_span* spans;
  uint32_t count;
  uint32_t capacity;
};

bool push_span(span_list* list, const elf_symbol_span& span) {
  if (list->count == list->capacity) {
    uint32_t capacity = list->capacity == 0 ? 64 : list->capacity * 2;
    if (capacity < list->capacity) return false;
    void* grown = realloc(list->spans, static_cast<size_t>(capacity) * sizeof(elf_symbol_span));
    if (grown == nullptr) return false;
    list->spans = static_cast<elf_symbol_span*>(grown);
    list->capacity = capacity;
  }
  list->spans[list->count++] = span;
  return true;
}

// The symbol at table entry `order`, kept when the linear scan could ever
// return it: everything else it skips whatever the pc.
bool take_symbol(const elf_symbol_table* table, const Sym& sym, uint32_t order,
                 span_list* list) {
  if (sym.st_shndx == SHN_UNDEF || elf_symbol_type(sym.st_info) != STT_FUNC || sym.st_size == 0) {
    return true;
  }
  if (table->strings_offset >= table->strings_end ||
      sym.st_name >= table->strings_end - table->strings_offset) {
    return true;
  }
  elf_symbol_span span;
  span.value = sym.st_value;
  span.last = sym.st_size - 1 > TARGET_ADDR_MAX - sym.st_value ? TARGET_ADDR_MAX
                                                               : sym.st_value + (sym.st_size - 1);
  span.reach = 0;
  span.name = sym.st_name;
  span.order = order;
  return push_span(list, span);
}

}  // namespace

int elf_symbol_index_build(const mem_reader* reader, const elf_symbol_table* table,
                           elf_symbol_index** out) {
  *out = nullptr;
  elf_symbol_index* index = static_cast<elf_symbol_index*>(calloc(1, sizeof(elf_symbol_index)));
  if (index == nullptr) return ZV_ERR_NO_MEMORY;
  span_list list = {nullptr, 0, 0};

  // Entries that overlap are never indexed (elf_symbol_table_extent).
  const target_addr step = table->entry_size < sizeof(Sym) ? 0 : table->entry_size;
  // Entries per block: as many whole symbol reads as fit, at least one.
  const uint32_t per_block = step == 0 || step > kBlockBytes - sizeof(Sym)
                                 ? 1
                                 : static_cast<uint32_t>((kBlockBytes - sizeof(Sym)) / step + 1);
  uint8_t block[kBlockBytes];
  uint32_t order = 0;
  target_addr at = table->symbols_offset;
  bool ok = true;
  // A zero step never leaves the first symbol: the scan skips such a table.
  while (step != 0 && at < table->symbols_end && ok) {
    // The scan reads a symbol at every entry below symbols_end, even one
    // that runs past it; the block covers the same bytes, up to the last
    // offset of the space. Here per_block > 1 means step < kBlockBytes.
    uint32_t want = static_cast<uint32_t>((per_block - 1) * step + sizeof(Sym));
    if (want - 1 > TARGET_ADDR_MAX - at) want = static_cast<uint32_t>(TARGET_ADDR_MAX - at) + 1;
    uint32_t got = mem_reader_read(reader, at, block, want);
    // `at` stays below symbols_end while it moves, so it cannot wrap.
    bool at_end = false;
    for (uint64_t used = 0; !at_end && used + sizeof(Sym) <= got; used += step) {
      Sym sym;
      memcpy(&sym, block + used, sizeof(sym));
      if (!take_symbol(table, sym, order++, &list)) {
        ok = false;
        break;
      }
      at_end = table->symbols_end - at <= step;
      at = at_end ? table->symbols_end : at + step;
    }
    if (!ok || at >= table->symbols_end) break;
    if (got < want || want < sizeof(Sym)) {
      // The reader stopped inside the block (or the block was cut at the
      // end of the space). The scan would read this entry on its own:
      // where that fails too, the rest of the table is gone.
      Sym sym;
      if (mem_reader_read(reader, at, &sym, sizeof(sym)) != sizeof(sym)) {
        break;
      }
      ok = take_symbol(table, sym, order++, &list);
      at = table->symbols_end - at <= step ? table->symbols_end : at + step;
    }
  }
  if (!ok) {
    free(list.spans);
    free(index);
    return ZV_ERR_NO_MEMORY;
  }

  // Sorting packed keys (value, then position, which follows table order)
  // moves 8 bytes per step instead of a whole span.
  span_key* keys = static_cast<span_key*>(malloc(static_cast<size_t>(list.count) * sizeof(span_key) + 1));
  elf_symbol_span* sorted = static_cast<elf_symbol_span*>(
      malloc(static_cast<size_t>(list.count) * sizeof(elf_symbol_span) + 1));
  if (keys == nullptr || sorted == nullptr) {
    free(keys);
    free(sorted);
    free(list.spans);
    free(index);
    return ZV_ERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < list.count; i++) {
    keys[i] = static_cast<span_key>(list.spans[i].value) << 32 | i;
  }
  std::sort(keys, keys + list.count);
  target_addr reach = 0;
  for (uint32_t i = 0; i < list.count; i++) {
    sorted[i] = list.spans[static_cast<uint32_t>(keys[i])];
    if (sorted[i].last > reach) reach = sorted[i].last;
    sorted[i].reach = reach;
  }
  free(keys);
  free(list.spans);
  list.spans = sorted;
  index->spans = list.spans;
  index->count = list.count;
  *out = index;
  return 0;
}

const elf_symbol_span* elf_symbol_index_find(const elf_symbol_index* index, target_addr pc,
                                             uint32_t min_order) {
  // Spans [0, end) start at or below pc; only they can cover it.
  const elf_symbol_span* spans = index->spans;
  const elf_symbol_span* end =
      std::upper_bound(spans, spans + index->count, pc,
                       [](target_addr value, const elf_symbol_span& s) { return value < s.value; });
  const elf_symbol_span* best = nullptr;
  // Walking down, the first span whose reach ends before pc proves that no
  // earlier one covers it either; overlapping symbols are few, so this
  // usually stops after a step or two.
  for (const elf_symbol_span* s = end; s != spans;) {
    --s;
    if (s->reach < pc) break;
    if (s->last >= pc && s->order >= min_order && (best == nullptr || s->order < best->order)) {
      best = s;
    }
  }
  return best;
}

void elf_symbol_index_release(elf_symbol_index* index) {
  if (index == nullptr) return;
  free(index->spans);
  free(index);
}
