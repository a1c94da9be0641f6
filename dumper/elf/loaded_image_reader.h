// An ELF image as the loader left it in a process's memory, read with the
// file offsets the rest of the ELF reader works in: the image's mappings,
// each a run of file bytes [offset, offset + size) placed at `address`.
// Offsets in no run (what the loader did not map, usually the section
// headers) read nothing.
//
// This is the road to a library whose file is gone (removed or replaced
// after it was loaded): its headers lie in its first mapping and its code,
// dynamic symbols and call-frame tables in the mappings after it.
#ifndef ZV_DUMPER_ELF_LOADED_IMAGE_READER_H
#define ZV_DUMPER_ELF_LOADED_IMAGE_READER_H

#include <stdint.h>

#include "dumper/memory/mem_reader.h"
#include "dumper/memory/target_address.h"

// Runs kept per image; a loaded library has two to six mappings.
#define LOADED_IMAGE_MAX_RUNS 16

// A run is one mapping of a library: its size is that of one read.
struct loaded_image_run {
  target_addr offset;   // file offset of the run's first byte
  uint32_t size;        // bytes in the run
  target_addr address;  // where that byte is, as an offset of the memory reader
};

struct loaded_image_reader_state {
  mem_reader* memory;  // owned: the address space (reader offset = address)
  uint32_t count;
  loaded_image_run runs[LOADED_IMAGE_MAX_RUNS];
};

extern const mem_reader_ops loaded_image_reader_ops;

// A reader over the image whose runs are given (in the order a lookup
// tries them: the first run that holds an offset wins). Takes `memory`
// over in every case: on failure it is destroyed and freed here. Null when
// count is 0 or above LOADED_IMAGE_MAX_RUNS, or out of memory.
mem_reader* loaded_image_reader_create(mem_reader* memory, const loaded_image_run* runs,
                                       uint32_t count);

#endif
