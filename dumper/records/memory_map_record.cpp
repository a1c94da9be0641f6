#include "dumper/records/memory_map_record.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"

namespace {

// Names whose escaped form fits here go out with the rest of their line
// in one piece (about 80 bytes of addresses, flags, offset, size and load
// bias besides); a longer name, up to a path of PATH_MAX bytes and beyond,
// is written whole in pieces of its own between the two halves of the line.
constexpr size_t kEscapedName = 900;

// Hexadecimal digits of value; 1 for 0, so an all-zero column keeps a width.
int hex_digits(uint32_t value) {
  int digits = 1;
  while (value >>= 4) ++digits;
  return digits;
}

// One line: four spaces, two 8-digit addresses, the flags, the offset and
// the size columns (8 digits each at most), the name and the bias text.
constexpr size_t kLineSize = 4 + 17 + 1 + 3 + 1 + 8 + 1 + 8 + 1 + kEscapedName + 64 + 1;

// A memory map has a line per mapping, tens of thousands in a large app:
// the columns are put together here rather than by the C library's
// formatter, digit for digit as "%0*x" and "%*x" would write them.
char* put_hex(char* out, uint32_t value, int width, char pad) {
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

int write_memory_map(int fd, const target_process* process) {
  const map_entry* first = process->maps != nullptr ? process->maps->first : nullptr;

  uint32_t largest_offset = 0;
  uint32_t largest_size = 0;
  for (const map_entry* entry = first; entry != nullptr; entry = entry->next) {
    if (entry->offset > largest_offset) largest_offset = entry->offset;
    uint32_t size = entry->end - entry->start;
    if (size > largest_size) largest_size = size;
  }
  const int offset_width = hex_digits(largest_offset);
  const int size_width = hex_digits(largest_size);

  int rc = write_string(fd, "memory map:\n");
  if (rc != 0) return rc;

  uint32_t total = 0;
  const char* previous_name = nullptr;
  for (const map_entry* entry = first; entry != nullptr; entry = entry->next) {
    // Only images that earlier sections opened have a known bias; looking
    // one up here would open files just for this column.
    char load_bias[64];
    load_bias[0] = '\0';
    if (entry->elf != nullptr && entry->elf->load_bias != 0) {
      snprintf(load_bias, sizeof(load_bias), " (load bias 0x%x)", entry->elf->load_bias);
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

    uint32_t size = entry->end - entry->start;
    // "    %08x-%08x %c%c%c %*x %*x %s%s\n"
    char line[kLineSize];
    char* out = put_text(line, "    ");
    out = put_hex(out, entry->start, 8, '0');
    *out++ = '-';
    out = put_hex(out, entry->end, 8, '0');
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
    // Wraps like the 32-bit address space it describes.
    total += size;
  }

  return write_format(fd, "    TOTAL SIZE: 0x%xK (%uK)\n\n", total >> 10, total >> 10);
}
