#include "dumper/cfi/cfi_index.h"

#include <stdlib.h>

#include "common/error.h"

#include "dumper/cfi/eh_frame_hdr.h"
#include "dumper/cfi/rule_row.h"

namespace {

// Names each index, so that what is kept of an index (the rows of the walk)
// cannot be taken for another one's that later has the same address.
uint32_t g_last_index_id = 0;

}  // namespace

cfi_index* cfi_index_create(mem_reader* reader, target_addr bias,
                            target_addr table_bias, target_addr offset, target_addr size,
                            uint32_t kind) {
  cfi_index* index = static_cast<cfi_index*>(calloc(1, sizeof(cfi_index)));
  if (index == nullptr) return nullptr;
  index->kind = kind;
  index->id = ++g_last_index_id == 0 ? ++g_last_index_id : g_last_index_id;
  index->bias = bias;
  index->table_bias = table_bias;
  index->reader = reader;
  index->datarel_base = offset;
  index->section_offset = offset;
  index->entries_start = offset;
  // A size running past the address space cannot be real; stop at the
  // last offset.
  index->section_end = offset + size < offset ? TARGET_ADDR_MAX : offset + size;
  if (kind == CFI_KIND_EH_FRAME_HDR && eh_frame_hdr_parse(index) != 0) {
    free(index);
    return nullptr;
  }
  return index;
}

namespace {

void release_tree(cie_record* node) {
  // Recursion depth is the tree's height: logarithmic in the CIE count.
  if (node == nullptr) return;
  release_tree(node->left);
  release_tree(node->right);
  if (node->initial_row != nullptr) rule_row_release(node->initial_row);
  free(node->initial_row);
  free(node);
}

}  // namespace

void cfi_index_release(cfi_index* index) {
  if (index == nullptr) return;
  release_tree(index->cie_cache);
  free(index->kept_rows);
  free(index);
}

int cfi_search_fde(cfi_index* index, target_addr pc, fde_record** fde) {
  *fde = nullptr;
  if (index->kind == CFI_KIND_EH_FRAME_HDR) return eh_frame_hdr_search(index, pc, fde);
  // No FDE cache: FDEs are parsed on each search, their CIEs only once.
  target_addr offset = index->entries_start;
  while (offset < index->section_end) {
    int rc = cfi_parse_fde_entry(index, &offset, pc, fde);
    // Without memory an FDE that covers pc may have been passed over: the
    // search cannot say "not found".
    if (rc != 0) return rc;
    if (*fde != nullptr) return 0;
  }
  return ZV_ERR_NOT_FOUND;
}
