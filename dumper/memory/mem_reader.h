// A region of bytes read from offset 0, wherever it lives: a buffer in the
// dumper's own memory, a window of a file, or a range of the crashed
// process. The ELF and call-frame readers see only this interface.
//
// A read copies what it can and returns the count; readers report no error
// codes and log nothing. A caller that needs an exact amount compares the
// count with what it asked for.
#ifndef ZV_DUMPER_MEMORY_MEM_READER_H
#define ZV_DUMPER_MEMORY_MEM_READER_H

#include <stdint.h>

struct mem_reader;

// One constant table per variant, slots in this order.
struct mem_reader_ops {
  // Releases the variant's state and what it owns, and sets reader->state to
  // null. The mem_reader object itself stays; its owner frees it (free()).
  void (*destroy)(mem_reader* reader);
  // Copies up to len bytes from region offset `offset` to dst; returns the
  // count copied (0 at or past the end of the region).
  uint32_t (*read)(void* state, uint32_t offset, void* dst, uint32_t len);
};

struct mem_reader {
  void* state;  // the variant's state; null after destroy
  const mem_reader_ops* ops;
};

// Local-buffer variant: owns `data`.
struct buffer_reader_state {
  uint8_t* data;
  uint32_t size;
};

// File variant: a read-only private mapping of a window of an open file.
// Reader offset 0 is the file offset at which the window was made to start.
struct file_reader_state {
  mem_reader* owner;
  int32_t fd;            // -1 when not open; closed by file_reader_close or destroy
  uint8_t* data;         // reader offset 0 in our memory; null when unmapped
  uint32_t page_delta;   // from the page-aligned mapping start to data
  uint32_t size;         // readable bytes from data
};

// Remote variant: [base, base + size) of the crashed process, read
// through its process memory reader (process_memory.h; not owned).
struct remote_reader_state {
  const mem_reader* process;
  uint32_t base;
  uint32_t size;
};

extern const mem_reader_ops buffer_reader_ops;
extern const mem_reader_ops file_reader_ops;
extern const mem_reader_ops remote_reader_ops;

// Calls the variant's read; 0 when the reader has no state (destroyed).
uint32_t mem_reader_read(const mem_reader* reader, uint32_t offset, void* dst, uint32_t len);

// 0 when all len bytes were read from `offset`, else ZV_ERR_MISSING. For
// process memory, offset is the address: this is the unwinder's exact read.
int mem_reader_read_exact(const mem_reader* reader, uint32_t offset, void* dst, uint32_t len);

// Calls the variant's destroy (if the state is still there); does not free
// the reader object.
void mem_reader_destroy(mem_reader* reader);

// A reader whose state takes ownership of `data` (malloc'd, `size` valid
// bytes; data may be null when size is 0). Null when out of memory, in which
// case `data` still belongs to the caller.
mem_reader* buffer_reader_create(uint8_t* data, uint32_t size);

// A file reader with its state made and nothing opened or mapped: fd -1,
// owner set. The caller opens the file into state->fd, learns its size and
// calls file_reader_map. Null when out of memory.
mem_reader* file_reader_create();

// The file state of a reader made by file_reader_create (null otherwise).
file_reader_state* file_reader_get_state(const mem_reader* reader);

// Makes the window start at file `offset` and span `length` bytes, cut at
// the end of the file (0xFFFFFFFF: up to the end). Any earlier window is
// unmapped first. Returns 0; ZV_ERR_RANGE when offset >= file_size; the
// errno of a failed mmap, or ZV_ERR_SYSCALL when it left errno 0. On failure
// the state is unmapped.
int file_reader_map(file_reader_state* state, uint32_t length, uint32_t offset,
                    uint32_t file_size);

// Removes the window, if any, and zeroes data, page_delta and size.
void file_reader_unmap(file_reader_state* state);

// Closes the file and sets fd to -1; the window stays readable (a mapping
// holds no descriptor). Once the window is final the file is closed, so
// that a run over many libraries holds none of them open.
void file_reader_close(file_reader_state* state);

// A reader over [base, base + size) of the process that `process` (a
// process memory reader, which must outlive this one) reads. Null when out
// of memory.
mem_reader* remote_reader_create(const mem_reader* process, uint32_t base, uint32_t size);

// Turns an existing reader whose state is null (destroyed) into a remote
// reader, keeping the object. Returns 0 or ZV_ERR_NO_MEMORY (reader
// unchanged).
int remote_reader_init(mem_reader* reader, const mem_reader* process, uint32_t base,
                       uint32_t size);

// The process memory a remote reader reads through, else null.
const mem_reader* remote_reader_process(const mem_reader* reader);

#endif
