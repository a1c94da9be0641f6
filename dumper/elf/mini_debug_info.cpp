#include "dumper/elf/mini_debug_info.h"

#include <lzma.h>
#include <stdlib.h>

#include "common/error.h"
#include "common/log.h"
#include "dumper/elf/elf_image.h"
#include "dumper/memory/mem_reader.h"

namespace {

// liblzma's working memory comes from the C library heap like everything
// else of the dumper; nmemb is always 1 in liblzma's calls.
void* lzma_alloc_forward(void*, size_t nmemb, size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  return malloc(nmemb * size);
}

void lzma_free_forward(void*, void* ptr) { free(ptr); }

const lzma_allocator kAllocator = {lzma_alloc_forward, lzma_free_forward, nullptr};

}  // namespace

int mini_debug_info_decode(const uint8_t* data, uint32_t size, uint8_t** out, uint32_t* out_size,
                           uint32_t* passes) {
  *out = nullptr;
  *out_size = 0;
  if (passes != nullptr) *passes = 0;

  // Concatenated mode is what makes the decoder read the stream padding
  // after the footer (and reject padding that is not a multiple of 4);
  // LZMA_FINISH tells it the input ends where the section ends, so a stream
  // without its footer is an error rather than a wait for more input.
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &kAllocator;
  if (lzma_stream_decoder(&stream, MINI_DEBUG_INFO_DECODER_MEMORY_MAX, LZMA_CONCATENATED) !=
      LZMA_OK) {
    return ZV_ERR_NO_MEMORY;
  }

  // Typical sections expand about 3 times, so 4 times the input usually
  // takes one pass; the doubling keeps the number of passes logarithmic.
  uint64_t capacity = static_cast<uint64_t>(size) * 4;
  uint8_t* buffer = nullptr;
  uint32_t decoded = 0;
  uint32_t pass_count = 0;
  int rc = 0;
  stream.next_in = data;
  stream.avail_in = size;
  // One byte beyond the bound tells a stream that ends exactly at it from
  // one that goes on.
  const uint64_t kCapacityMax = static_cast<uint64_t>(MINI_DEBUG_INFO_DECODED_MAX) + 1;
  for (;;) {
    if (capacity > kCapacityMax) capacity = kCapacityMax;
    uint8_t* grown = static_cast<uint8_t*>(realloc(buffer, capacity == 0 ? 1 : capacity));
    if (grown == nullptr) {
      rc = ZV_ERR_NO_MEMORY;
      break;
    }
    buffer = grown;
    pass_count++;
    stream.next_out = buffer + decoded;
    stream.avail_out = static_cast<uint32_t>(capacity) - decoded;
    // One pass runs until the output is full or the decoder stops making
    // progress (liblzma may return early while both buffers have room).
    lzma_ret ret;
    for (;;) {
      size_t in_before = stream.avail_in, out_before = stream.avail_out;
      ret = lzma_code(&stream, LZMA_FINISH);
      if (ret != LZMA_OK || stream.avail_out == 0) break;
      if (stream.avail_in == in_before && stream.avail_out == out_before) break;
    }
    decoded = static_cast<uint32_t>(stream.next_out - buffer);
    if (decoded > MINI_DEBUG_INFO_DECODED_MAX) {
      rc = ZV_ERR_RANGE;
      break;
    }
    if (ret == LZMA_STREAM_END) break;  // footer, index and padding all checked
    if (ret == LZMA_OK && stream.avail_out == 0) {
      // The output was full: the stream may go on.
      capacity *= 2;
      continue;
    }
    // A data, check, format or option error, or input that ran out before
    // the stream was finished (LZMA_OK with room left, or LZMA_BUF_ERROR).
    rc = ret == LZMA_MEM_ERROR ? ZV_ERR_NO_MEMORY : ZV_ERR_BAD_DATA;
    break;
  }
  lzma_end(&stream);
  if (passes != nullptr) *passes = pass_count;
  if (rc != 0) {
    free(buffer);
    return rc;
  }
  if (decoded == 0) {
    free(buffer);
    return 0;
  }
  // Cut to the exact size: the buffer lives until the dumper exits.
  uint8_t* exact = static_cast<uint8_t*>(realloc(buffer, decoded));
  *out = exact != nullptr ? exact : buffer;
  *out_size = decoded;
  return 0;
}

elf_image* elf_mini_debug_info_open(const elf_image* image) {
  if (image->gnu_debugdata_offset == 0 || image->gnu_debugdata_size == 0) return nullptr;

  // Narrowed only once it is known to be small.
  const target_addr section_size = image->gnu_debugdata_size;
  const uint32_t size = section_size <= MINI_DEBUG_INFO_COMPRESSED_MAX
                            ? static_cast<uint32_t>(section_size)
                            : 0;
  uint8_t* compressed = size != 0 ? static_cast<uint8_t*>(malloc(size)) : nullptr;
  uint8_t* decoded = nullptr;
  uint32_t decoded_size = 0;
  mem_reader* reader = nullptr;
  elf_image* mini = nullptr;
  bool ok = compressed != nullptr &&
            mem_reader_read(image->reader, image->gnu_debugdata_offset, compressed, size) == size &&
            mini_debug_info_decode(compressed, size, &decoded, &decoded_size, nullptr) == 0;
  free(compressed);
  if (ok) {
    reader = buffer_reader_create(decoded, decoded_size);
    ok = reader != nullptr;
    if (!ok) free(decoded);  // the reader did not take it
  }
  // The decoded image must pass the same checks as any other (the build's
  // ELF class and machines, little-endian); its own .gnu_debugdata is
  // never looked at.
  if (ok && elf_image_open(reader, &mini, nullptr) != 0) {
    mem_reader_release(reader);  // frees the decoded buffer
    ok = false;
  }
  if (!ok) {
    ZV_LOGW("ELF: create GNU interface FAILED");
    return nullptr;
  }
  return mini;
}
