// The primitive readers of call-frame data. Each reads at the index's
// cursor through its mem_reader and advances the cursor by what it
// consumed; on failure the cursor stays where the value began.
#ifndef ZV_DUMPER_UNWIND_CFI_READER_H
#define ZV_DUMPER_UNWIND_CFI_READER_H

#include <stdint.h>

struct cfi_index;

// DW_EH_PE pointer encodings: format in the low four bits, application in
// bits 4-6, bit 7 indirect.
enum dw_eh_pe {
  DW_EH_PE_absptr = 0x00,
  DW_EH_PE_uleb128 = 0x01,
  DW_EH_PE_udata2 = 0x02,
  DW_EH_PE_udata4 = 0x03,
  DW_EH_PE_udata8 = 0x04,
  DW_EH_PE_sleb128 = 0x09,
  DW_EH_PE_sdata2 = 0x0A,
  DW_EH_PE_sdata4 = 0x0B,
  DW_EH_PE_sdata8 = 0x0C,
  DW_EH_PE_udata1 = 0x0D,  // not in the standard; one unsigned byte
  DW_EH_PE_sdata1 = 0x0E,  // not in the standard; one signed byte
  DW_EH_PE_pcrel = 0x10,
  DW_EH_PE_textrel = 0x20,
  DW_EH_PE_datarel = 0x30,
  DW_EH_PE_funcrel = 0x40,
  DW_EH_PE_aligned = 0x50,
  DW_EH_PE_indirect = 0x80,
  DW_EH_PE_omit = 0xFF,
};

// Copies n little-endian bytes to dst. 0, or ZV_ERR_MISSING when the reader
// delivers fewer than n bytes.
int cfi_read(cfi_index* index, void* dst, uint32_t n);

// LEB128 values, 64-bit; bits beyond the 64th are dropped. 0 or
// ZV_ERR_MISSING.
int cfi_read_uleb128(cfi_index* index, uint64_t* value);
int cfi_read_sleb128(cfi_index* index, int64_t* value);

// A pointer in DW_EH_PE `encoding`, with the base of its application added
// (64-bit sum; addresses and offsets use the low 32 bits). DW_EH_PE_omit
// reads nothing and gives 0; the indirect bit is ignored (nothing is
// dereferenced). Returns 0; ZV_ERR_RANGE when aligning the cursor
// overflows; ZV_ERR_MISSING for a short read; ZV_ERR_BAD_DATA for an
// unsupported format or application; ZV_ERR_NO_BASE for textrel, funcrel,
// or a pcrel/datarel value whose base is CFI_NO_BASE. Callers set
// pcrel_base before decoding.
int cfi_read_encoded(cfi_index* index, uint8_t encoding, uint64_t* value);

#endif
