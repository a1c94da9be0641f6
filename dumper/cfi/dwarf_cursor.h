// A read position in call-frame data that knows where its data ends: the
// fields of one CIE or FDE, one CFA program, one DWARF expression. A read
// that would reach `end` fails as a short read does, whatever the reader
// still holds there, so a damaged length or operand cannot borrow the bytes
// of the next entry. The cursor also carries the bases of DW_EH_PE pointers
// and a small window of bytes read ahead.
//
// The window: call-frame data is decoded a byte or a field at a time, and a
// reader call per field costs more than the decoding. A read the window
// cannot serve refills it with one reader call of DWARF_CURSOR_WINDOW bytes
// at the read's offset (ignoring `end`, so that a program that continues in
// the next entry finds its bytes there). The reader's bytes must not change
// while the cursor is in use. A refill that delivers fewer bytes than the
// read needs leaves the answer to one plain read of exactly those bytes.
//
// Every read either succeeds and moves `offset` past what it consumed, or
// fails and leaves `offset` where the value began. Nothing here logs.
#ifndef ZV_DUMPER_CFI_DWARF_CURSOR_H
#define ZV_DUMPER_CFI_DWARF_CURSOR_H

#include <stdint.h>
#include <string.h>

#include "common/error.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/memory/target_address.h"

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

// Bytes read ahead per reader call.
#define DWARF_CURSOR_WINDOW 64
// A base that is not available: pcrel/datarel values then fail.
#define DWARF_NO_BASE TARGET_ADDR_MAX
// An end for data bounded only by the reader (and by the address space).
#define DWARF_NO_END TARGET_ADDR_MAX
// Bytes of a DW_EH_PE_absptr or DW_EH_PE_aligned value: the address size
// of the build's ELF class (4 in i386, 8 in the 64-bit builds).
#define DWARF_ADDRESS_SIZE TARGET_ADDR_SIZE

struct dwarf_cursor {
  const mem_reader* reader;
  target_addr offset;        // reader offset of the next read
  target_addr end;           // first offset that may not be read
  target_addr pcrel_base;    // added to DW_EH_PE_pcrel values; DWARF_NO_BASE: none
  target_addr datarel_base;  // added to DW_EH_PE_datarel values; DWARF_NO_BASE: none
  target_addr window_start;  // reader offset of window[0]
  uint32_t window_size;      // bytes valid in window
  uint8_t window[DWARF_CURSOR_WINDOW];
};

// A cursor over [offset, end) of the reader, with no bases and an empty
// window. An end below offset allows no read.
void dwarf_cursor_init(dwarf_cursor* cursor, const mem_reader* reader, target_addr offset,
                       target_addr end);

// Moves to [offset, end) of the same reader; bases and window are kept.
inline void dwarf_cursor_seek(dwarf_cursor* cursor, target_addr offset, target_addr end) {
  cursor->offset = offset;
  cursor->end = end;
}

// Refills the window for a read the window cannot serve (dwarf_cursor_read).
int dwarf_cursor_read_slow(dwarf_cursor* cursor, void* dst, uint32_t n);

// Copies the n little-endian bytes at the offset to dst. 0, or
// ZV_ERR_MISSING when they reach past `end` or the reader delivers fewer.
inline int dwarf_cursor_read(dwarf_cursor* cursor, void* dst, uint32_t n) {
  const target_addr at = cursor->offset;
  if (at > cursor->end || n > cursor->end - at) return ZV_ERR_MISSING;
  // Below window_start the difference wraps far beyond the window's size.
  const target_addr in = at - cursor->window_start;
  if (in > cursor->window_size || n > cursor->window_size - in) {
    return dwarf_cursor_read_slow(cursor, dst, n);
  }
  memcpy(dst, cursor->window + static_cast<uint32_t>(in), n);
  cursor->offset = at + n;
  return 0;
}

// Moves the offset n bytes on without reading. 0, or ZV_ERR_MISSING when
// that passes `end` (the offset stays).
int dwarf_cursor_skip(dwarf_cursor* cursor, uint64_t n);

// LEB128 values, 64-bit; bits beyond the 64th are dropped, and there is no
// length limit but `end`. 0 or ZV_ERR_MISSING.
int dwarf_cursor_uleb128(dwarf_cursor* cursor, uint64_t* value);
int dwarf_cursor_sleb128(dwarf_cursor* cursor, int64_t* value);

// A pointer in DW_EH_PE `encoding`, with the base of its application added
// (64-bit sum; addresses and offsets use its low TARGET_ADDR_BITS). A
// DW_EH_PE_absptr value is DWARF_ADDRESS_SIZE bytes, unsigned. DW_EH_PE_omit
// reads nothing and gives 0; DW_EH_PE_aligned reads the address-sized word
// at the offset rounded up to a multiple of its size; the indirect bit is ignored
// (nothing is dereferenced). Returns 0; ZV_ERR_RANGE when aligning the
// offset overflows; ZV_ERR_MISSING for a short read; ZV_ERR_BAD_DATA for
// an unsupported format or application; ZV_ERR_NO_BASE for textrel,
// funcrel, or a pcrel/datarel value whose base is DWARF_NO_BASE. Format
// and application are checked before anything is read.
int dwarf_cursor_encoded(dwarf_cursor* cursor, uint8_t encoding, uint64_t* value);

#endif
