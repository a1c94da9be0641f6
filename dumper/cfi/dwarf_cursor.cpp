#include "dumper/cfi/dwarf_cursor.h"

void dwarf_cursor_init(dwarf_cursor* cursor, const mem_reader* reader, target_addr offset,
                       target_addr end) {
  cursor->reader = reader;
  cursor->offset = offset;
  cursor->end = end;
  cursor->pcrel_base = DWARF_NO_BASE;
  cursor->datarel_base = DWARF_NO_BASE;
  cursor->window_start = 0;
  cursor->window_size = 0;
}

int dwarf_cursor_read_slow(dwarf_cursor* cursor, void* dst, uint32_t n) {
  const target_addr at = cursor->offset;
  // Never ask for bytes beyond the last offset of the space: no reader has
  // them.
  uint32_t want = DWARF_CURSOR_WINDOW;
  if (TARGET_ADDR_MAX - at < want) want = static_cast<uint32_t>(TARGET_ADDR_MAX - at);
  cursor->window_start = at;
  cursor->window_size = mem_reader_read(cursor->reader, at, cursor->window, want);
  if (n > cursor->window_size) {
    // The region may end inside the window (or the read be longer than it):
    // exactly these bytes decide, as a plain read would.
    cursor->window_size = 0;
    if (mem_reader_read(cursor->reader, at, dst, n) != n) return ZV_ERR_MISSING;
  } else {
    memcpy(dst, cursor->window, n);
  }
  cursor->offset = at + n;
  return 0;
}

int dwarf_cursor_skip(dwarf_cursor* cursor, uint64_t n) {
  const target_addr at = cursor->offset;
  if (at > cursor->end || n > cursor->end - at) return ZV_ERR_MISSING;
  cursor->offset = at + static_cast<target_addr>(n);
  return 0;
}

namespace {

// The one LEB128 decoder (DWARF 4 section 7.6). *last is the final byte,
// whose bit 6 carries the sign of a signed value; *shift the bits read.
int read_leb128(dwarf_cursor* cursor, uint64_t* value, uint32_t* shift, uint8_t* last) {
  const target_addr start = cursor->offset;
  uint64_t result = 0;
  uint32_t bits = 0;
  uint8_t byte;
  do {
    if (dwarf_cursor_read(cursor, &byte, 1) != 0) {
      cursor->offset = start;
      return ZV_ERR_MISSING;
    }
    if (bits < 64) result |= static_cast<uint64_t>(byte & 0x7F) << bits;
    // Saturates, so a value of a billion bytes cannot wrap the count back
    // below 64 and start placing bits again.
    if (bits < 64) bits += 7;
  } while (byte & 0x80);
  *value = result;
  *shift = bits;
  *last = byte;
  return 0;
}

template <typename T>
int read_fixed(dwarf_cursor* cursor, uint64_t* value) {
  T v;
  int rc = dwarf_cursor_read(cursor, &v, sizeof(T));
  // Signed types sign-extend to 64 bits, unsigned ones zero-extend.
  if (rc == 0) *value = static_cast<uint64_t>(static_cast<int64_t>(v));
  return rc;
}

template <>
int read_fixed<uint64_t>(dwarf_cursor* cursor, uint64_t* value) {
  return dwarf_cursor_read(cursor, value, 8);
}

// An address of the build's size, unsigned.
#if DWARF_ADDRESS_SIZE == 8
typedef uint64_t dwarf_address;
#else
typedef uint32_t dwarf_address;
#endif
static_assert(sizeof(dwarf_address) == DWARF_ADDRESS_SIZE, "one address size");

// The value format in the low four bits.
int read_format(dwarf_cursor* cursor, uint8_t format, uint64_t* value) {
  switch (format) {
    case DW_EH_PE_absptr:
      return read_fixed<dwarf_address>(cursor, value);
    case DW_EH_PE_udata4:
      return read_fixed<uint32_t>(cursor, value);
    case DW_EH_PE_uleb128:
      return dwarf_cursor_uleb128(cursor, value);
    case DW_EH_PE_udata2:
      return read_fixed<uint16_t>(cursor, value);
    case DW_EH_PE_udata8:
    case DW_EH_PE_sdata8:
      return read_fixed<uint64_t>(cursor, value);
    case DW_EH_PE_sleb128:
      return dwarf_cursor_sleb128(cursor, reinterpret_cast<int64_t*>(value));
    case DW_EH_PE_sdata2:
      return read_fixed<int16_t>(cursor, value);
    case DW_EH_PE_sdata4:
      return read_fixed<int32_t>(cursor, value);
    case DW_EH_PE_udata1:
      return read_fixed<uint8_t>(cursor, value);
    case DW_EH_PE_sdata1:
      return read_fixed<int8_t>(cursor, value);
    default:
      return ZV_ERR_BAD_DATA;
  }
}

}  // namespace

int dwarf_cursor_uleb128(dwarf_cursor* cursor, uint64_t* value) {
  uint32_t shift;
  uint8_t last;
  return read_leb128(cursor, value, &shift, &last);
}

int dwarf_cursor_sleb128(dwarf_cursor* cursor, int64_t* value) {
  uint64_t raw;
  uint32_t shift;
  uint8_t last;
  int rc = read_leb128(cursor, &raw, &shift, &last);
  if (rc != 0) return rc;
  if ((last & 0x40) != 0 && shift < 64) raw |= ~0ull << shift;
  *value = static_cast<int64_t>(raw);
  return 0;
}

int dwarf_cursor_encoded(dwarf_cursor* cursor, uint8_t encoding, uint64_t* value) {
  if (encoding == DW_EH_PE_omit) {
    *value = 0;
    return 0;
  }
  if (encoding == DW_EH_PE_aligned) {
    const target_addr saved = cursor->offset;
    constexpr target_addr kAlignMask = DWARF_ADDRESS_SIZE - 1;
    if (saved > TARGET_ADDR_MAX - kAlignMask) return ZV_ERR_RANGE;
    cursor->offset = (saved + kAlignMask) & ~kAlignMask;
    dwarf_address word;
    if (dwarf_cursor_read(cursor, &word, sizeof(word)) != 0) {
      cursor->offset = saved;
      return ZV_ERR_MISSING;
    }
    *value = word;
    return 0;
  }

  // Check format and application before reading, so an unusable pointer
  // costs no read and leaves the offset alone.
  const uint8_t format = encoding & 0x0F;
  if ((format >= 0x5 && format <= 0x8) || format == 0xF) return ZV_ERR_BAD_DATA;
  uint64_t base = 0;
  switch (encoding & 0x70) {
    case 0:
      break;
    case DW_EH_PE_pcrel:
      if (cursor->pcrel_base == DWARF_NO_BASE) return ZV_ERR_NO_BASE;
      base = cursor->pcrel_base;
      break;
    case DW_EH_PE_datarel:
      if (cursor->datarel_base == DWARF_NO_BASE) return ZV_ERR_NO_BASE;
      base = cursor->datarel_base;
      break;
    case DW_EH_PE_textrel:
    case DW_EH_PE_funcrel:
      return ZV_ERR_NO_BASE;
    default:
      return ZV_ERR_BAD_DATA;
  }
  uint64_t raw;
  int rc = read_format(cursor, format, &raw);
  if (rc != 0) return rc;
  *value = raw + base;
  return 0;
}
