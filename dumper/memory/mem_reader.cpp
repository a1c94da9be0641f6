/*
 * Sends each read through the reader's ops table to one of three variants: bytes in our own
 * memory, a mapped window of a file, or a range of a process read through a second reader. Each
 * variant clips the request to its size and returns the count copied, so a short count is the only
 * sign of failure a caller gets. The address of the ops table also serves as the type tag that the
 * variant-specific accessors compare before casting the state. A file reader must be opened and
 * then mapped before it delivers bytes; its window and its descriptor are let go independently.
 */
#include "dumper/memory/mem_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/file_open.h"
#include "common/page_size.h"
#include "dumper/memory/file_fault_guard.h"

namespace {

// The variants' states: private to this file, reached through the
// accessors of mem_reader.h.
struct buffer_reader_state {
  uint8_t* data;  // owned
  uint32_t size;
};

// A null data goes together with page_delta and size of 0, both after opening and after
// unmap_window.
struct file_reader_state {
  int32_t fd;            // -1 once closed
  uint8_t* data;         // reader offset 0 in our memory; null when unmapped
  uint32_t page_delta;   // from the page-aligned mapping start to data
  uint32_t size;         // readable bytes from data
  uint32_t file_size;    // as fstat found it, cut to 32 bits
  uint64_t device;
  uint64_t inode;
};

struct remote_reader_state {
  const mem_reader* process;  // not owned
  target_addr base;
  target_addr size;
};

constexpr uint32_t kWholeFile = 0xFFFFFFFF;

file_reader_state* file_state(const mem_reader* reader);
void unmap_window(file_reader_state* state);
void close_file(file_reader_state* state) {
  // Resetting fd to -1 keeps a second close from hitting a descriptor number that another open has
  // since been given.
  if (state->fd >= 0) close(state->fd);
  state->fd = -1;
}

// Shared by the buffer and file variants: both are plain bytes in our memory.
uint32_t copy_from(const uint8_t* data, uint32_t size, target_addr offset, void* dst,
                   uint32_t len) {
  if (data == nullptr || offset >= size) return 0;
  // The check above was made at full address width, so offset now fits in 32 bits and the cast
  // loses nothing. Size 100, offset 90 and len 32 give n = 10.
  uint32_t n = size - static_cast<uint32_t>(offset);
  if (len < n) n = len;
  memcpy(dst, data + offset, n);
  return n;
}

uint32_t buffer_read(void* state, target_addr offset, void* dst, uint32_t len) {
  const buffer_reader_state* s = static_cast<const buffer_reader_state*>(state);
  return copy_from(s->data, s->size, offset, dst, len);
}

void buffer_destroy(mem_reader* reader) {
  buffer_reader_state* s = static_cast<buffer_reader_state*>(reader->state);
  if (s != nullptr) {
    free(s->data);
    free(s);
  }
  // With a null state, later reads return 0 and a second mem_reader_destroy does nothing.
  reader->state = nullptr;
}

// A fault anywhere in the range makes the whole read return 0, not the prefix before the missing
// page, and dst may already be partly overwritten.
uint32_t file_read(void* state, target_addr offset, void* dst, uint32_t len) {
  const file_reader_state* s = static_cast<const file_reader_state*>(state);
  if (s->data == nullptr || offset >= s->size) return 0;
  uint32_t n = s->size - static_cast<uint32_t>(offset);
  if (len < n) n = len;
  // The file may have shrunk since it was mapped.
  return file_fault_guard_copy(dst, s->data + offset, n);
}

void file_destroy(mem_reader* reader) {
  file_reader_state* s = static_cast<file_reader_state*>(reader->state);
  if (s != nullptr) {
    unmap_window(s);
    close_file(s);
    free(s);
  }
  reader->state = nullptr;
}

uint32_t remote_reader_read(void* state, target_addr offset, void* dst, uint32_t len) {
  const remote_reader_state* s = static_cast<const remote_reader_state*>(state);
  if (offset >= s->size) return 0;
  // Comparing len with what is left avoids the sum offset + len, which could wrap. Size 0x1000,
  // offset 0xFF0 and len 64 give n = 16.
  target_addr left = s->size - offset;
  uint32_t n = left < len ? static_cast<uint32_t>(left) : len;
  // base + offset wraps like the process's own addresses would (at 2^32
  // in the i386 build).
  return mem_reader_read(s->process, s->base + offset, dst, n);
}

void remote_destroy(mem_reader* reader) {
  // Frees the window's state alone; the process reader behind it is borrowed and stays usable.
  free(reader->state);
  reader->state = nullptr;
}

// Also gives null for a destroyed file reader, since its state is null by then; callers need just
// the one check.
file_reader_state* file_state(const mem_reader* reader) {
  if (reader == nullptr || reader->ops != &file_reader_ops) return nullptr;
  return static_cast<file_reader_state*>(reader->state);
}

void unmap_window(file_reader_state* state) {
  if (state->data != nullptr) {
    // munmap needs the page-aligned start that mmap returned, so the lead-in before data is added
    // back to both address and length.
    munmap(state->data - state->page_delta, state->page_delta + state->size);
  }
  state->data = nullptr;
  state->page_delta = 0;
  state->size = 0;
}

}  // namespace

const mem_reader_ops buffer_reader_ops = {buffer_destroy, buffer_read};
const mem_reader_ops file_reader_ops = {file_destroy, file_read};
const mem_reader_ops remote_reader_ops = {remote_destroy, remote_reader_read};

uint32_t mem_reader_read(const mem_reader* reader, target_addr offset, void* dst, uint32_t len) {
  if (reader == nullptr || reader->state == nullptr || len == 0) return 0;
  return reader->ops->read(reader->state, offset, dst, len);
}

int mem_reader_read_exact(const mem_reader* reader, target_addr offset, void* dst, uint32_t len) {
  // A len of 0 succeeds even for a null reader, as 0 equals 0. On failure dst may hold the prefix
  // that could be read.
  return mem_reader_read(reader, offset, dst, len) == len ? 0 : ZV_ERR_MISSING;
}

void mem_reader_destroy(mem_reader* reader) {
  if (reader != nullptr && reader->state != nullptr) reader->ops->destroy(reader);
}

mem_reader* buffer_reader_create(uint8_t* data, uint32_t size) {
  mem_reader* reader = static_cast<mem_reader*>(calloc(1, sizeof(mem_reader)));
  buffer_reader_state* s = static_cast<buffer_reader_state*>(calloc(1, sizeof(*s)));
  // Either allocation may have failed alone; free ignores the null one. data is not touched, so it
  // stays the caller's.
  if (reader == nullptr || s == nullptr) {
    free(reader);
    free(s);
    return nullptr;
  }
  s->data = data;
  s->size = size;
  reader->state = s;
  reader->ops = &buffer_reader_ops;
  return reader;
}

void mem_reader_release(mem_reader* reader) {
  // The state must go first, because destroy is reached through the object freed next.
  mem_reader_destroy(reader);
  free(reader);
}

uint8_t* buffer_reader_bytes(const mem_reader* reader, uint32_t* size) {
  if (reader == nullptr || reader->ops != &buffer_reader_ops || reader->state == nullptr) {
    *size = 0;
    return nullptr;
  }
  buffer_reader_state* s = static_cast<buffer_reader_state*>(reader->state);
  *size = s->size;
  return s->data;
}

int file_reader_open(const char* path, mem_reader** out) {
  *out = nullptr;
  int fd = open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return zv_errno_or_syscall();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Taken before close, which may overwrite errno.
    int rc = zv_errno_or_syscall();
    close(fd);
    return rc;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return ZV_ERR_INVALID;
  }
  mem_reader* reader = static_cast<mem_reader*>(calloc(1, sizeof(mem_reader)));
  file_reader_state* s = static_cast<file_reader_state*>(calloc(1, sizeof(*s)));
  if (reader == nullptr || s == nullptr) {
    free(reader);
    free(s);
    close(fd);
    return ZV_ERR_NO_MEMORY;
  }
  // From here the state owns the descriptor, and file_destroy closes it.
  s->fd = fd;
  // off_t may be 32 or 64 bits wide; sizes here are 32-bit.
  int64_t st_size = st.st_size;
  // Compared as 64-bit values, so a 5 GiB file is recorded as 0xFFFFFFFF bytes instead of its low
  // 32 bits.
  s->file_size = st_size > static_cast<int64_t>(kWholeFile) ? kWholeFile
                                                           : static_cast<uint32_t>(st_size);
  s->device = st.st_dev;
  s->inode = st.st_ino;
  reader->state = s;
  reader->ops = &file_reader_ops;
  *out = reader;
  return 0;
}

bool file_reader_identity(const mem_reader* reader, uint64_t* device, uint64_t* inode,
                          uint32_t* size) {
  const file_reader_state* s = file_state(reader);
  if (s == nullptr) return false;
  *device = s->device;
  *inode = s->inode;
  *size = s->file_size;
  return true;
}

int file_reader_map(mem_reader* reader, uint32_t length, uint32_t offset) {
  file_reader_state* state = file_state(reader);
  if (state == nullptr) return ZV_ERR_INVALID;
  // Done ahead of the range check, so a failed call leaves no window, not the earlier one.
  unmap_window(state);
  const uint32_t file_size = state->file_size;
  if (offset >= file_size) return ZV_ERR_RANGE;
  uint32_t page = system_page_size();
  // mmap takes only page-aligned file offsets, so the mapping starts early and data skips the
  // difference. With 4096-byte pages, offset 0x1234 gives aligned 0x1000 and page_delta 0x234.
  uint32_t aligned = offset - offset % page;
  uint32_t page_delta = offset - aligned;

  // Cut the window at the end of the file; the unsigned sum may wrap, which
  // (like 0xFFFFFFFF) means "to the end".
  uint32_t available = file_size - aligned;
  uint32_t map_len = length + page_delta;
  // For a file of 0x3000 bytes and offset 0x1234, available is 0x2000. A length of 0x100 maps
  // 0x334 bytes; 0xFFFFFFFF wraps to 0x233, which is below length, and so maps all 0x2000.
  if (map_len < length || map_len >= available) map_len = available;

  // Comes before the window can be read, since file_read copies from it through the guard.
  file_fault_guard_install();
  errno = 0;
  void* base = mmap(nullptr, map_len, PROT_READ, MAP_PRIVATE, state->fd, aligned);
  // The state still describes an empty window here, because its fields are set only after mmap
  // succeeds.
  if (base == MAP_FAILED) return zv_errno_or_syscall();

  state->data = static_cast<uint8_t*>(base) + page_delta;
  state->page_delta = page_delta;
  // The lead-in bytes are not readable through the reader: 0x334 mapped less 0x234 leaves the
  // 0x100 asked for.
  state->size = map_len - page_delta;
  return 0;
}

uint32_t file_reader_window_size(const mem_reader* reader) {
  const file_reader_state* s = file_state(reader);
  return s != nullptr ? s->size : 0;
}

void file_reader_unmap(mem_reader* reader) {
  file_reader_state* s = file_state(reader);
  if (s != nullptr) unmap_window(s);
}

void file_reader_close(mem_reader* reader) {
  file_reader_state* s = file_state(reader);
  // The window's fields are left alone, so reads go on; a later file_reader_map fails, as it needs
  // the descriptor.
  if (s != nullptr) close_file(s);
}

int file_reader_fd(const mem_reader* reader) {
  const file_reader_state* s = file_state(reader);
  return s != nullptr ? s->fd : -1;
}

mem_reader* remote_reader_create(const mem_reader* process, target_addr base, target_addr size) {
  mem_reader* reader = static_cast<mem_reader*>(calloc(1, sizeof(mem_reader)));
  remote_reader_state* s = static_cast<remote_reader_state*>(calloc(1, sizeof(*s)));
  if (reader == nullptr || s == nullptr) {
    free(reader);
    free(s);
    return nullptr;
  }
  // Borrowed: each read of the window goes through this pointer, and remote_destroy does not
  // release it.
  s->process = process;
  s->base = base;
  s->size = size;
  reader->state = s;
  reader->ops = &remote_reader_ops;
  return reader;
}

// Lets mem_reader_pages_cheaply look through a window and judge the process reader behind it.
const mem_reader* remote_reader_process(const mem_reader* reader) {
  if (reader == nullptr || reader->ops != &remote_reader_ops || reader->state == nullptr) {
    return nullptr;
  }
  return static_cast<const remote_reader_state*>(reader->state)->process;
}
