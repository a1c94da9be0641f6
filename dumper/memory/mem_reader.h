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

#include "dumper/memory/target_address.h"

struct mem_reader;

// One constant table per variant, slots in this order.
struct mem_reader_ops {
  // Releases the variant's state and what it owns, and sets reader->state to
  // null. The mem_reader object itself stays (mem_reader_release frees it).
  void (*destroy)(mem_reader* reader);
  // Copies up to len bytes from region offset `offset` to dst; returns the
  // count copied (0 at or past the end of the region). Offsets are of the
  // address width, since process memory's offsets are addresses; a single
  // read is at most 4 GiB long.
  uint32_t (*read)(void* state, target_addr offset, void* dst, uint32_t len);
};

struct mem_reader {
  void* state;  // the variant's state; null after destroy
  const mem_reader_ops* ops;
};

extern const mem_reader_ops buffer_reader_ops;
extern const mem_reader_ops file_reader_ops;
extern const mem_reader_ops remote_reader_ops;

// Calls the variant's read; 0 when the reader has no state (destroyed).
uint32_t mem_reader_read(const mem_reader* reader, target_addr offset, void* dst, uint32_t len);

// 0 when all len bytes were read from `offset`, else ZV_ERR_MISSING. For
// process memory, offset is the address: this is the unwinder's exact read.
int mem_reader_read_exact(const mem_reader* reader, target_addr offset, void* dst, uint32_t len);

// Calls the variant's destroy (if the state is still there); does not free
// the reader object: the first half of mem_reader_release, which is what
// owners call.
void mem_reader_destroy(mem_reader* reader);

// Destroys the reader and frees the object: how an owner lets go of a
// reader it created. Null is ignored.
void mem_reader_release(mem_reader* reader);

// A reader whose state takes ownership of `data` (malloc'd, `size` valid
// bytes; data may be null when size is 0). Null when out of memory, in which
// case `data` still belongs to the caller.
mem_reader* buffer_reader_create(uint8_t* data, uint32_t size);

// The bytes a buffer reader owns and their count (null and 0 for any other
// reader): for tests that damage a fixture after handing it over.
uint8_t* buffer_reader_bytes(const mem_reader* reader, uint32_t* size);

// The file variant: a read-only private mapping of a window of a file.
// Reader offset 0 is the file offset at which the window was made to start.
//
// Opens path read-only (close-on-exec, and without blocking: whatever
// stands at a path the crashed process names, a FIFO in place of a deleted
// library, must not hang the open) and examines it. Only a regular file
// gets a reader, with no window yet. Returns 0 with *out set; the errno of
// the failed open or fstat (ZV_ERR_SYSCALL when it left errno 0);
// ZV_ERR_INVALID for anything but a regular file; ZV_ERR_NO_MEMORY. *out is
// null on failure, and no descriptor stays open.
int file_reader_open(const char* path, mem_reader** out);

// What fstat said of the file of a file reader; false for another reader.
// size is cut to 0xFFFFFFFF (sizes here are 32-bit).
bool file_reader_identity(const mem_reader* reader, uint64_t* device, uint64_t* inode,
                          uint32_t* size);

// Makes the window start at file `offset` and span `length` bytes, cut at
// the end of the file (0xFFFFFFFF: up to the end). Any earlier window is
// unmapped first. Returns 0; ZV_ERR_INVALID for another reader;
// ZV_ERR_RANGE when offset >= the file's size; the errno of a failed mmap
// (EBADF once the file is closed), or ZV_ERR_SYSCALL when it left errno 0.
// On failure nothing is mapped.
int file_reader_map(mem_reader* reader, uint32_t length, uint32_t offset);

// Readable bytes of the window (0 with none, or for another reader).
uint32_t file_reader_window_size(const mem_reader* reader);

// Removes the window, if any.
void file_reader_unmap(mem_reader* reader);

// Closes the file; the window stays readable (a mapping holds no
// descriptor). Once the window is final the file is closed, so that a run
// over many libraries holds none of them open.
void file_reader_close(mem_reader* reader);

// The open descriptor of a file reader; -1 once closed or for another
// reader.
int file_reader_fd(const mem_reader* reader);

// A reader over [base, base + size) of the process that `process` (a
// process memory reader, which must outlive this one) reads. Null when out
// of memory.
mem_reader* remote_reader_create(const mem_reader* process, target_addr base, target_addr size);

// The process memory a remote reader reads through, else null.
const mem_reader* remote_reader_process(const mem_reader* reader);

#endif
