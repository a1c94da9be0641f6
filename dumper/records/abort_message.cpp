#include "dumper/records/abort_message.h"

#include <ctype.h>
#include <string.h>

#include "common/output.h"
#include "common/text_escape.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_symbols.h"
#include "dumper/maps/map_elf.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/memory/target_address.h"
#include "dumper/process/target_process.h"

namespace {

// The C library's records count their size in a size_t of the crashed
// process: the address size.
const uint32_t kSizeField = TARGET_ADDR_SIZE;
// magic1, magic2, size = header + 1 + length, the message with its NUL
// (i386: a header of 20 bytes; 64-bit: 24).
const uint32_t kMagicRecordHeader = 16 + kSizeField;
const uint32_t kMagicRecordOverhead = kMagicRecordHeader + 1;
// size = header + 1 + length, the message with its NUL (i386: 4; 64-bit: 8).
const uint32_t kPlainRecordHeader = kSizeField;
const uint32_t kPlainRecordOverhead = kPlainRecordHeader + 1;

// The escaped message, cut to whole escapes where the line would pass one
// formatted write (1023 bytes): the closing quote always stays.
const size_t kEscapedMessage = 1023 - (sizeof("Abort message: ''\n") - 1) + 1;

const char kAbortMapName[] = "[anon:abort message]";
#if TARGET_ADDR_BITS == 64
const char kOldLibcPath[] = "/system/lib64/libc.so";
#else
const char kOldLibcPath[] = "/system/lib/libc.so";
#endif
const char kAbortSymbol[] = "__abort_message_ptr";

// The crashed process's memory, at absolute addresses.
bool read_exact(const mem_reader* memory, target_addr address, void* out, uint32_t length) {
  return mem_reader_read(memory, address, out, length) == length;
}

// A size_t or a pointer of the crashed process.
bool read_word(const mem_reader* memory, target_addr address, target_addr* out) {
  *out = 0;
  return read_exact(memory, address, out, TARGET_ADDR_SIZE);
}

bool read_message(const mem_reader* memory, target_addr address, target_addr length, char* out) {
  if (length > ABORT_MESSAGE_MAX) length = ABORT_MESSAGE_MAX;
  if (!read_exact(memory, address, out, static_cast<uint32_t>(length))) {
    memset(out, 0, ABORT_MESSAGE_MAX + 1);
    return false;
  }
  return true;
}

bool read_from_abort_mapping(const map_list* maps, const mem_reader* memory, char* out) {
  if (maps == nullptr) return false;
  const map_entry* found = nullptr;
  for (const map_entry* e = maps->first; e != nullptr; e = e->next) {
    // An executable or otherwise altered mapping is not the C library's.
    if (e->name == nullptr || strcmp(e->name, kAbortMapName) != 0) continue;
    if (e->flags != (MAP_FLAG_READ | MAP_FLAG_WRITE)) continue;
    uint64_t magic = 0;
    if (!read_exact(memory, e->start, &magic, 8) || magic != ABORT_MESSAGE_MAGIC1) continue;
    if (!read_exact(memory, e->start + 8, &magic, 8) || magic != ABORT_MESSAGE_MAGIC2) continue;
    found = e;
    break;
  }
  if (found == nullptr || found->start == 0) return false;
  target_addr size = 0;
  if (!read_word(memory, found->start + 16, &size)) return false;
  if (size <= kMagicRecordOverhead) return false;
  return read_message(memory, found->start + kMagicRecordHeader, size - kMagicRecordOverhead, out);
}

bool read_from_libc_symbol(const map_list* maps, const mem_reader* memory, char* out) {
  if (maps == nullptr) return false;
  // The mapping of the library's first byte is where it was loaded: a
  // shared library links its first segment at 0, so a symbol's value is
  // its offset from there. (The executable segment's bias relates file
  // offsets to addresses in that segment only; linkers that align segments
  // to 64 KiB, as for arm64, give each segment another.)
  map_entry* libc = nullptr;
  for (map_entry* e = maps->first; e != nullptr; e = e->next) {
    if (e->name != nullptr && strcmp(e->name, kOldLibcPath) == 0 && e->offset_in_image == 0) {
      libc = e;
      break;
    }
  }
  if (libc == nullptr) return false;
  map_elf* elf = map_entry_open_image(libc, memory);
  if (elf == nullptr) return false;
  target_addr value = 0;
  if (elf_image_find_symbol_value(elf->image, kAbortSymbol, &value) != 0) return false;
  target_addr address = value + libc->start;
  if (address == 0) return false;
  // __abort_message_ptr holds the address of the C library's pointer to
  // the record.
  target_addr pointer = 0;
  target_addr record = 0;
  target_addr size = 0;
  if (!read_word(memory, address, &pointer) || pointer == 0) return false;
  if (!read_word(memory, pointer, &record) || record == 0) return false;
  if (!read_word(memory, record, &size)) return false;
  if (size < kPlainRecordOverhead + 1) return false;
  return read_message(memory, record + kPlainRecordHeader, size - kPlainRecordOverhead, out);
}

}  // namespace

bool read_abort_message_from(const map_list* maps, const mem_reader* memory,
                             int32_t api_level, char out[ABORT_MESSAGE_MAX + 1]) {
  memset(out, 0, ABORT_MESSAGE_MAX + 1);
  return api_level >= 29 ? read_from_abort_mapping(maps, memory, out)
                         : read_from_libc_symbol(maps, memory, out);
}

void gather_abort_message(const target_process* process, int32_t api_level,
                          abort_message* out) {
  out->found = read_abort_message_from(process->maps, process->memory, api_level, out->text);
}

int write_abort_message(int fd, const abort_message* gathered) {
  if (!gathered->found) return 0;
  // One line per message, whatever the message held: white space becomes
  // blanks, and what other control bytes it holds (escape sequences that
  // would repaint a terminal) and its backslashes are escaped.
  char message[ABORT_MESSAGE_MAX + 1];
  memcpy(message, gathered->text, ABORT_MESSAGE_MAX);
  message[ABORT_MESSAGE_MAX] = '\0';
  for (char* p = message; *p != '\0'; p++) {
    if (isspace(static_cast<unsigned char>(*p)) && *p != ' ') *p = ' ';
  }
  char escaped[kEscapedMessage];
  text_escape(escaped, sizeof(escaped), message, 0);
  return write_format(fd, "Abort message: '%s'\n", escaped);
}
