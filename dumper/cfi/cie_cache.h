// The per-index cache of parsed CIEs: an intrusive red-black tree keyed by
// the CIE's reader offset (unsigned, smaller keys to the left), so lookups
// stay logarithmic however many CIEs a library has.
#ifndef ZV_DUMPER_CFI_CIE_CACHE_H
#define ZV_DUMPER_CFI_CIE_CACHE_H

#include <stdint.h>

#include "dumper/memory/target_address.h"

struct cie_record;

// The record with this offset, or null.
cie_record* cie_cache_find(cie_record* root, target_addr offset);

// Links `record` (its offset set, links zero) into the tree and rebalances;
// the root ends black. The offset must not be in the tree yet.
void cie_cache_insert(cie_record** root, cie_record* record);

#endif
