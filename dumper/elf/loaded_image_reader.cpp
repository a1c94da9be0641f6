/*
 * Translates file offsets to memory addresses through a small table of runs, then passes each read
 * on to the underlying memory reader. Creation copies the table and ties it to the ops; reads
 * leave it unchanged, and destroying the reader releases the memory reader with it.
 */
#include "dumper/elf/loaded_image_reader.h"

#include <stdlib.h>
#include <string.h>

namespace {

uint32_t loaded_read(void* state, target_addr offset, void* dst, uint32_t len) {
  const loaded_image_reader_state* s = static_cast<const loaded_image_reader_state*>(state);
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t done = 0;
  // A read may run from one mapping into the next when their file ranges
  // touch; it stops at the first offset that no run holds.
  while (done < len) {
    target_addr at = offset + done;
    if (at < offset) break;  // wrapped
    const loaded_image_run* run = nullptr;
    for (uint32_t i = 0; i < s->count && run == nullptr; i++) {
      const loaded_image_run& c = s->runs[i];
      // Subtracting after the lower-bound check avoids computing offset + size, which could wrap
      // for a run near the top of the range.
      if (at >= c.offset && at - c.offset < c.size) run = &c;
    }
    if (run == nullptr) break;
    // With a run at offset 0x1000 of size 0x500, a 0x180-byte read at 0x1400 takes 0x100 bytes
    // here, then looks up 0x1500 afresh.
    uint32_t in_run = static_cast<uint32_t>(at - run->offset);
    uint32_t n = run->size - in_run;
    if (n > len - done) n = len - done;
    uint32_t got = mem_reader_read(s->memory, run->address + in_run, out + done, n);
    done += got;
    // Stopping at a short read keeps the returned count a gapless prefix of dst.
    if (got < n) break;
  }
  return done;
}

void release_memory(mem_reader* memory) {
  mem_reader_release(memory);
}

void loaded_destroy(mem_reader* reader) {
  loaded_image_reader_state* s = static_cast<loaded_image_reader_state*>(reader->state);
  if (s != nullptr) {
    release_memory(s->memory);
    free(s);
  }
  reader->state = nullptr;
}

}  // namespace

const mem_reader_ops loaded_image_reader_ops = {loaded_destroy, loaded_read};

mem_reader* loaded_image_reader_create(mem_reader* memory, const loaded_image_run* runs,
                                       uint32_t count) {
  if (count == 0 || count > LOADED_IMAGE_MAX_RUNS) {
    release_memory(memory);
    return nullptr;
  }
  loaded_image_reader_state* state =
      static_cast<loaded_image_reader_state*>(calloc(1, sizeof(loaded_image_reader_state)));
  mem_reader* reader = static_cast<mem_reader*>(calloc(1, sizeof(mem_reader)));
  if (state == nullptr || reader == nullptr) {
    free(state);
    free(reader);
    release_memory(memory);
    return nullptr;
  }
  state->memory = memory;
  state->count = count;
  // The count check above keeps this copy inside the fixed array.
  memcpy(state->runs, runs, count * sizeof(loaded_image_run));
  reader->state = state;
  reader->ops = &loaded_image_reader_ops;
  return reader;
}
