// libFuzzer target: the abort-message readers over a fake memory of the
// crashed process, with a fuzzed memory map and, for the older platforms'
// layout, a fuzzed C library image.
//
// Input:
//   byte 0        bit 0 clear: API level 29 (the "[anon:abort message]"
//                 mapping); set: API level 28 (__abort_message_ptr of
//                 the platform's C library of the build's ABI,
//                 "/system/lib/libc.so" or "/system/lib64/libc.so")
//   bytes 1-2     length M of the maps text (little-endian)
//   M bytes       the maps text
//   2 bytes       length E of the ELF image given to the libc mapping
//   E bytes       the image
//   the rest      the process's memory from address 0 on
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/text_escape.h"
#include "dumper/elf/elf_image.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/records/abort_message.h"

namespace {

#if TARGET_ADDR_BITS == 64
const char kLibcPath[] = "/system/lib64/libc.so";
#else
const char kLibcPath[] = "/system/lib/libc.so";
#endif

bool take(const uint8_t** data, size_t* size, size_t count, const uint8_t** out) {
  if (*size < count) return false;
  *out = *data;
  *data += count;
  *size -= count;
  return true;
}

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

mem_reader* buffer_of(const uint8_t* data, size_t size) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (copy == nullptr) abort();
  if (size > 0) memcpy(copy, data, size);
  mem_reader* reader = buffer_reader_create(copy, static_cast<uint32_t>(size));
  if (reader == nullptr) abort();
  return reader;
}

// The image for the libc mapping, opened the way map_entry_open_image would
// open one from memory, without a file or a process.
map_elf* libc_elf(const uint8_t* data, size_t size) {
  mem_reader* reader = buffer_of(data, size);
  elf_image* image = nullptr;
  target_addr bias = 0;
  if (elf_image_open(reader, &image, &bias) != 0) {
    mem_reader_release(reader);
    return nullptr;
  }
  map_elf* elf = static_cast<map_elf*>(calloc(1, sizeof(map_elf)));
  if (elf == nullptr) abort();
  elf->reader = reader;
  elf->load_bias = bias;
  elf->image = image;
  elf->mini_debug_info_tried = 1;
  return elf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* mode;
  const uint8_t* length;
  const uint8_t* maps_text;
  const uint8_t* image;
  if (!take(&data, &size, 1, &mode) || !take(&data, &size, 2, &length)) return 0;
  if (!take(&data, &size, load_u16(length), &maps_text)) return 0;
  size_t maps_length = load_u16(length);
  if (!take(&data, &size, 2, &length)) return 0;
  size_t image_length = load_u16(length);
  if (!take(&data, &size, image_length, &image)) return 0;
  int32_t api_level = (mode[0] & 1) != 0 ? 28 : 29;

  map_list* maps = map_list_create();
  if (maps == nullptr) abort();
  FILE* stream = fmemopen(const_cast<uint8_t*>(maps_text), maps_length, "r");
  if (stream != nullptr) {
    if (maps_length > 0 && map_list_read_stream(maps, stream) != 0) abort();
    fclose(stream);
  }
  bool image_given = false;
  for (map_entry* e = maps->first; e != nullptr; e = e->next) {
    e->elf_tried = 1;
    if (!image_given && e->name != nullptr && strcmp(e->name, kLibcPath) == 0) {
      e->elf = libc_elf(image, image_length);
      image_given = true;
    }
  }

  mem_reader* memory = buffer_of(data, size);
  char message[ABORT_MESSAGE_MAX + 1];
  memset(message, 'Z', sizeof(message));
  bool found = read_abort_message_from(maps, memory, api_level, message);
  if (message[ABORT_MESSAGE_MAX] != '\0') abort();
  if (!found && message[0] != '\0') abort();
  if (found) {
    // What the report would show: one line without control bytes.
    char escaped[ABORT_MESSAGE_MAX * TEXT_ESCAPE_MAX_UNIT + 1];
    size_t total = text_escape(escaped, sizeof(escaped), message, 0);
    if (total >= sizeof(escaped)) abort();
    for (size_t i = 0; i < total; ++i) {
      unsigned char c = static_cast<unsigned char>(escaped[i]);
      if (c < 0x20 || c == 0x7f) abort();
    }
  }
  mem_reader_release(memory);
  map_list_release(maps);
  return 0;
}
