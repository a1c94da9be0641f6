/*
 * Decodes call-frame fields at the index's cursor. The bytes come through cfi_read, which moves
 * the cursor only after a full read; the LEB128 and aligned paths, which move it in steps, save it
 * and put it back on failure. cfi_read_encoded checks the encoding and picks the base first, then
 * lets read_format fetch the value and adds the two.
 */
#include "dumper/unwind/cfi_reader.h"

#include <string.h>

#include "common/error.h"
#include "dumper/unwind/cfi_index.h"

int cfi_read(cfi_index* index, void* dst, uint32_t n) {
  // A read that would carry the cursor past 2^32 cannot be a real field.
  if (index->cursor + n < index->cursor) return ZV_ERR_MISSING;
  if (mem_reader_read(index->reader, index->cursor, dst, n) != n) return ZV_ERR_MISSING;
  index->cursor += n;
  return 0;
}

namespace {

// Reads the bytes of one LEB128 value; *bytes is how many it had.
int read_leb128(cfi_index* index, uint64_t* value, uint32_t* bytes, uint8_t* last) {
  uint32_t start = index->cursor;
  uint64_t result = 0;
  uint32_t shift = 0;
  uint32_t count = 0;
  uint8_t byte;
  do {
    if (cfi_read(index, &byte, 1) != 0) {
      index->cursor = start;
      return ZV_ERR_MISSING;
    }
    // At the tenth byte shift is 63 and one bit still fits; from the eleventh on the shift would
    // be undefined, so those bytes are consumed but add nothing. The bytes 80 02 give 0 | 2 << 7 =
    // 256.
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    ++count;
  } while (byte & 0x80);
  *value = result;
  *bytes = count;
  *last = byte;
  return 0;
}

}  // namespace

int cfi_read_uleb128(cfi_index* index, uint64_t* value) {
  uint32_t bytes;
  uint8_t last;
  return read_leb128(index, value, &bytes, &last);
}

int cfi_read_sleb128(cfi_index* index, int64_t* value) {
  uint64_t raw;
  uint32_t bytes;
  uint8_t last;
  int rc = read_leb128(index, &raw, &bytes, &last);
  if (rc != 0) return rc;
  uint64_t used = static_cast<uint64_t>(bytes) * 7;
  // Bit 6 of the last byte is the sign. The single byte 0x7C has used = 7, and filling from bit 7
  // up gives -4. From ten bytes on (70 bits) there is nothing left to fill.
  if ((last & 0x40) != 0 && used < 64) raw |= ~0ull << used;
  *value = static_cast<int64_t>(raw);
  return 0;
}

namespace {

template <typename T>
int read_fixed(cfi_index* index, T* out) {
  return cfi_read(index, out, sizeof(T));
}

// The value format in the low four bits.
int read_format(cfi_index* index, uint8_t format, uint64_t* value) {
  int rc;
  switch (format) {
    case DW_EH_PE_absptr:
    // An absptr is read as four bytes and zero-extended, like udata4.
    case DW_EH_PE_udata4: {
      uint32_t v;
      if ((rc = read_fixed(index, &v)) == 0) *value = v;
      return rc;
    }
    case DW_EH_PE_uleb128:
      return cfi_read_uleb128(index, value);
    case DW_EH_PE_udata2: {
      uint16_t v;
      if ((rc = read_fixed(index, &v)) == 0) *value = v;
      return rc;
    }
    case DW_EH_PE_udata8:
    case DW_EH_PE_sdata8: {
      uint64_t v;
      if ((rc = read_fixed(index, &v)) == 0) *value = v;
      return rc;
    }
    case DW_EH_PE_sleb128: {
      int64_t v;
      if ((rc = cfi_read_sleb128(index, &v)) == 0) *value = static_cast<uint64_t>(v);
      return rc;
    }
    case DW_EH_PE_sdata2: {
      int16_t v;
      // Going through int64_t keeps the sign: the bytes FE FF become -2, and a base of 0x1000
      // added later gives 0xFFE.
      if ((rc = read_fixed(index, &v)) == 0) *value = static_cast<uint64_t>(static_cast<int64_t>(v));
      return rc;
    }
    case DW_EH_PE_sdata4: {
      int32_t v;
      if ((rc = read_fixed(index, &v)) == 0) *value = static_cast<uint64_t>(static_cast<int64_t>(v));
      return rc;
    }
    case DW_EH_PE_udata1: {
      uint8_t v;
      if ((rc = read_fixed(index, &v)) == 0) *value = v;
      return rc;
    }
    case DW_EH_PE_sdata1: {
      int8_t v;
      if ((rc = read_fixed(index, &v)) == 0) *value = static_cast<uint64_t>(static_cast<int64_t>(v));
      return rc;
    }
    default:
      return ZV_ERR_BAD_DATA;
  }
}

}  // namespace

int cfi_read_encoded(cfi_index* index, uint8_t encoding, uint64_t* value) {
  // Tested first because 0xFF has format 0xF, which is rejected below.
  if (encoding == DW_EH_PE_omit) {
    *value = 0;
    return 0;
  }
  if (encoding == DW_EH_PE_aligned) {
    // Rounds the cursor up to a multiple of four: 0x1001 goes to 0x1004, while 0x1004 stays. The
    // word found there gets no base.
    uint32_t aligned = index->cursor + 3;
    if (aligned < index->cursor) return ZV_ERR_RANGE;
    uint32_t saved = index->cursor;
    index->cursor = aligned & ~3u;
    uint32_t word;
    if (read_fixed(index, &word) != 0) {
      index->cursor = saved;
      return ZV_ERR_MISSING;
    }
    *value = word;
    return 0;
  }

  // Check format and application before reading, so an unusable pointer
  // costs no read and leaves the cursor alone.
  uint8_t format = encoding & 0x0F;
  if ((format >= 0x5 && format <= 0x8) || format == 0xF) return ZV_ERR_BAD_DATA;
  // The mask leaves out bit 7, so 0x9B (indirect, pcrel, sdata4) decodes just as 0x1B does.
  uint8_t application = encoding & 0x70;
  uint64_t base = 0;
  switch (application) {
    case 0:
      break;
    case DW_EH_PE_pcrel:
      if (index->pcrel_base == CFI_NO_BASE) return ZV_ERR_NO_BASE;
      base = index->pcrel_base;
      break;
    case DW_EH_PE_datarel:
      if (index->datarel_base == CFI_NO_BASE) return ZV_ERR_NO_BASE;
      base = index->datarel_base;
      break;
    case DW_EH_PE_textrel:
    case DW_EH_PE_funcrel:
      return ZV_ERR_NO_BASE;
    default:
      return ZV_ERR_BAD_DATA;
  }
  // Decoded into a local, so a failed read leaves the caller's value untouched.
  uint64_t raw;
  int rc = read_format(index, format, &raw);
  if (rc != 0) return rc;
  *value = raw + base;
  return 0;
}
