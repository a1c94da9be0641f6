/*
 * Lets cfi_step reuse a computed row: a find compares the slot's whole pair of index id and pc, so
 * pairs that share a slot evict each other but never get the wrong row.
 */
#include "dumper/unwind/cfa_row_cache.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct cached_row {
  uint32_t index_id;  // 0: empty
  uint32_t ra_register;
  target_addr pc;
  cfa_row row;  // never with a table
};

cached_row* g_slots = nullptr;

cached_row* slot_of(uint32_t index_id, target_addr pc) {
  uint64_t key = (static_cast<uint64_t>(pc) * 0x9E3779B97F4A7C15ull) ^ index_id;
  return &g_slots[(key >> 32) % CFA_ROW_CACHE_SLOTS];
}

}  // namespace

const cfa_row* cfa_row_cache_find(uint32_t index_id, target_addr pc, uint32_t* ra_register) {
  // calloc leaves empty slots with id 0 and pc 0, so a lookup with id 0 could match one.
  if (g_slots == nullptr || index_id == 0) return nullptr;
  const cached_row* slot = slot_of(index_id, pc);
  if (slot->index_id != index_id || slot->pc != pc) return nullptr;
  *ra_register = slot->ra_register;
  return &slot->row;
}

void cfa_row_cache_keep(uint32_t index_id, target_addr pc, const cfa_row* row,
                        uint32_t ra_register) {
  // The memcpy below is shallow: a kept table pointer would be shared with a row that cfi_step
  // releases.
  if (index_id == 0 || row->table != nullptr) return;
  if (g_slots == nullptr) {
    g_slots = static_cast<cached_row*>(calloc(CFA_ROW_CACHE_SLOTS, sizeof(cached_row)));
    if (g_slots == nullptr) return;
  }
  cached_row* slot = slot_of(index_id, pc);
  slot->index_id = index_id;
  slot->ra_register = ra_register;
  slot->pc = pc;
  memcpy(&slot->row, row, sizeof(*row));
}

// Pointers from an earlier find dangle after this.
void cfa_row_cache_clear() {
  free(g_slots);
  g_slots = nullptr;
}
