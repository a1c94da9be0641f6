#include "dumper/records/memory_map_record.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"

#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "dumper/records/address_text.h"

namespace {

// Names whose escaped form fits here go out with the rest of their line
// in one piece (about 80 bytes of addresses, flags, offset, size and load
// bias besides); a longer name, up to a path of PATH_MAX bytes and beyond,
// is written whole in pieces of its own between the two halves of the line.
constexpr size_t kEscapedName = 900;

// Hexadecimal digits of value; 1 for 0, so an all-zero column keeps a width.
int hex_digits(target_addr value) {
  int digits = 1;
  while (value >>= 4) ++digits;
  return digits;
}

// One line: four spaces, two addresses and their dash, the flags, the
// offset and the size columns (as wide as an address at most), the name and
// the bias text.
constexpr size_t kLineSize = 4 + 2 * TARGET_ADDR_HEX_DIGITS + 1 + 1 + 3 + 1 +
                             TARGET_ADDR_HEX_DIGITS + 1 + TARGET_ADDR_HEX_DIGITS + 1 +
                             kEscapedName + 64 + 1;

// A memory map has a line per mapping, tens of thousands in a large app:
// the columns are put together here rather than by the C library's
// formatter, digit for digit as "%0*x" and "%*x" would write them.
char* put_hex(char* out, target_addr value, int width, char pad) {
  static const char kDigits[] = "0123456789abcdef";
  int digits = hex_digits(value);
  for (int i = digits; i < width; ++i) *out++ = pad;
  for (int i = digits - 1; i >= 0; --i) *out++ = kDigits[(value >> (4 * i)) & 0xf];
  return out;
}

char* put_text(char* out, const char* text) {
  size_t length = strlen(text);
  memcpy(out, text, length);
  return out + length;
}

}  // namespace

int mark_opened_images(const target_process* process, map_open_mark* out) {
  *out = map_open_mark{};
  const map_entry* first = process->maps != nullptr ? process->maps->first : nullptr;
  uint32_t count = 0;
  for (const map_entry* entry = first; entry != nullptr; entry = entry->next) ++count;
  out->opened = static_cast<uint8_t*>(calloc((count + 7) / 8 + 1, 1));
  if (out->opened == nullptr) return ZV_ERR_NO_MEMORY;
  uint32_t i = 0;
  for (const map_entry* entry = first; entry != nullptr; entry = entry->next, ++i) {
    if (entry->elf != nullptr) out->opened[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  out->count = count;
  return 0;
}

void release_map_open_mark(map_open_mark* mark) {
  free(mark->opened);
  *mark = map_open_mark{};
}

int write_memory_map(int fd, const target_process* process) {
  return write_memory_map_marked(fd, process, nullptr);
}

int write_memory_map_marked(int fd, const target_process* process, const map_open_mark* mark) {
  const map_entry* first = process->maps != nullptr ? process->maps->first : nullptr;

  target_addr largest_offset = 0;
  target_addr largest_size = 0;
  for (const map_entry* entry = first; entry != nullptr; entry = entry->next) {
    if (entry->offset > largest_offset) largest_offset = entry->offset;
    target_addr size = entry->end - entry->start;
    if (size > largest_size) largest_size = size;
  }
  const int offset_width = hex_digits(largest_offset);
  const int size_width = hex_digits(largest_size);

  int rc = write_string(fd, "memory map:\n");
  if (rc != 0) return rc;

  target_addr total = 0;
  const char* previous_name = nullptr;
  uint32_t index = 0;
  for (const map_entry* entry = first; entry != nullptr; entry = entry->next, ++index) {
    // Only images that earlier sections opened have a known bias; looking
    // one up here would open files just for this column. With a mark, an
    // image opened after it (for a later section) does not count yet.
    bool opened = entry->elf != nullptr;
    if (opened && mark != nullptr && mark->opened != nullptr && index < mark->count) {
      opened = (mark->opened[index / 8] >> (index % 8)) & 1u;
    }
    char load_bias[64];
    load_bias[0] = '\0';
    if (opened && entry->elf->load_bias != 0) {
      snprintf(load_bias, sizeof(load_bias), " (load bias 0x%" ADDRESS_PRIx ")",
               static_cast<target_addr>(entry->elf->load_bias));
    }

    // A run of mappings of one file shows its path once; a mapping with a
    // bias of its own names its file again so the bias has a subject.
    const char* name = "";
    if (entry->name != nullptr) {
      bool continues = previous_name != nullptr && strcmp(previous_name, entry->name) == 0;
      name = continues && load_bias[0] == '\0' ? ">" : entry->name;
    }
    previous_name = entry->name;

    // The kernel writes a newline in a path as "\\012" but every other byte
    // as it is; the name is escaped so that it cannot leave its line.
    char escaped[kEscapedName];
    size_t escaped_length = text_escape(escaped, sizeof(escaped), name, 0);
    const bool name_fits = escaped_length < sizeof(escaped);

    target_addr size = entry->end - entry->start;
    // "    %08x-%08x %c%c%c %*x %*x %s%s\n", 16-digit bounds in the 64-bit builds
    char line[kLineSize];
    char* out = put_text(line, "    ");
    out = put_hex(out, entry->start, TARGET_ADDR_HEX_DIGITS, '0');
    *out++ = '-';
    out = put_hex(out, entry->end, TARGET_ADDR_HEX_DIGITS, '0');
    *out++ = ' ';
    *out++ = (entry->flags & MAP_FLAG_READ) ? 'r' : '-';
    *out++ = (entry->flags & MAP_FLAG_WRITE) ? 'w' : '-';
    *out++ = (entry->flags & MAP_FLAG_EXEC) ? 'x' : '-';
    *out++ = ' ';
    out = put_hex(out, entry->offset, offset_width, ' ');
    *out++ = ' ';
    out = put_hex(out, size, size_width, ' ');
    *out++ = ' ';
    if (name_fits) {
      out = put_text(out, escaped);
    } else {
      rc = write_fully(fd, line, static_cast<size_t>(out - line));
      if (rc == 0) rc = write_escaped(fd, name, strlen(name), 0);
      if (rc != 0) return rc;
      out = line;
    }
    out = put_text(out, load_bias);
    *out++ = '\n';
    rc = write_fully(fd, line, static_cast<size_t>(out - line));
    if (rc != 0) return rc;
    // Summed in the address width: wraps like the 32-bit space it describes
    // in the i386 build; a 64-bit process may reserve far more than 4 GiB.
    total += size;
  }

  return write_format(fd, "    TOTAL SIZE: 0x%" ADDRESS_PRIx "K (%" ADDRESS_PRIu "K)\n\n",
                      total >> 10, total >> 10);
}
