#include "dumper/elf/image_file_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/file_open.h"
#include "dumper/memory/file_fault_guard.h"

namespace {

constexpr uint32_t kWholeFile = 0xFFFFFFFF;
constexpr uint32_t kNoSlot = 0xFFFFFFFF;

struct image_file_state {
  char* path;          // owned: where the file is opened again
  int32_t fd;          // -1 while closed
  uint32_t file_size;  // as fstat found it, cut to 32 bits
  uint64_t device;
  uint64_t inode;
  uint32_t window_offset;  // file offset of reader offset 0
  uint32_t window_size;
  uint32_t last_slot;  // the slot of the last piece read, if it is still ours
  // Slots of the pieces read before it, round robin: a walk goes back and
  // forth between an image's symbols, its search table and its FDEs.
  uint32_t recent[4];
  uint32_t recent_next;
  uint64_t used;       // pool tick of the last read
  int32_t gone;        // opened again and found another file, or none: map no more
};

// One mapped piece of one file.
struct piece_slot {
  image_file_state* owner;  // null: free
  uint32_t piece;
  uint8_t* base;
  uint32_t size;
  uint64_t used;
};

struct pool {
  piece_slot slots[IMAGE_FILE_PIECES_MAX];
  uint64_t tick;
  image_file_pool_counts counts;
};

pool g_pool;

image_file_state* state_of(const mem_reader* reader) {
  if (reader == nullptr || reader->ops != &image_file_reader_ops) return nullptr;
  return static_cast<image_file_state*>(reader->state);
}

void unmap_slot(piece_slot* slot) {
  munmap(slot->base, slot->size);
  g_pool.counts.mapped_bytes -= slot->size;
  g_pool.counts.pieces--;
  if (slot->owner->last_slot == static_cast<uint32_t>(slot - g_pool.slots)) {
    slot->owner->last_slot = kNoSlot;
  }
  slot->owner = nullptr;
}

void close_state(image_file_state* s) {
  if (s->fd < 0) return;
  close(s->fd);
  s->fd = -1;
  g_pool.counts.open_files--;
}

// A descriptor for one mmap: the state's own while it holds one, else the
// file opened again (the caller closes it with done_with); -1 when the file
// at the path is no longer the same one.
int descriptor_for_map(image_file_state* s) {
  if (s->fd >= 0) return s->fd;
  if (s->gone) return -1;
  g_pool.counts.reopens++;
  int fd = open_retry(s->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == s->device &&
      st.st_ino == s->inode &&
      (static_cast<int64_t>(st.st_size) >= static_cast<int64_t>(kWholeFile)
           ? s->file_size == kWholeFile
           : static_cast<uint32_t>(st.st_size) == s->file_size)) {
    return fd;
  }
  if (fd >= 0) close(fd);
  s->gone = 1;
  return -1;
}

void done_with(const image_file_state* s, int fd) {
  if (fd != s->fd) close(fd);
}

// A free slot, after giving up the least recently read pieces until one
// is free and `size` more bytes fit the budget.
piece_slot* make_room_for_piece(uint32_t size) {
  for (;;) {
    piece_slot* free_slot = nullptr;
    piece_slot* oldest = nullptr;
    for (piece_slot& slot : g_pool.slots) {
      if (slot.owner == nullptr) {
        if (free_slot == nullptr) free_slot = &slot;
      } else if (oldest == nullptr || slot.used < oldest->used) {
        oldest = &slot;
      }
    }
    if (free_slot != nullptr && g_pool.counts.mapped_bytes + size <= IMAGE_FILE_MAPPED_MAX) {
      return free_slot;
    }
    if (oldest == nullptr) return free_slot;
    unmap_slot(oldest);
    g_pool.counts.unmaps++;
  }
}

// Makes slot i the last one read, keeping the one before among the recent.
void remember(image_file_state* s, uint32_t i) {
  if (s->last_slot != kNoSlot && s->last_slot != i) {
    s->recent[s->recent_next] = s->last_slot;
    s->recent_next = (s->recent_next + 1) % 4;
  }
  s->last_slot = i;
}

// The slot holding piece `piece` of the state's file, mapping it when no
// slot does; null when it cannot be mapped.
piece_slot* slot_for(image_file_state* s, uint32_t piece) {
  if (s->last_slot != kNoSlot) {
    piece_slot* slot = &g_pool.slots[s->last_slot];
    if (slot->owner == s && slot->piece == piece) return slot;
  }
  for (uint32_t i : s->recent) {
    piece_slot* slot = &g_pool.slots[i];
    if (slot->owner == s && slot->piece == piece) {
      remember(s, i);
      return slot;
    }
  }
  for (uint32_t i = 0; i < IMAGE_FILE_PIECES_MAX; i++) {
    piece_slot* slot = &g_pool.slots[i];
    if (slot->owner == s && slot->piece == piece) {
      remember(s, i);
      return slot;
    }
  }
  int fd = descriptor_for_map(s);
  if (fd < 0) return nullptr;
  uint32_t start = piece * IMAGE_FILE_PIECE_SIZE;
  uint32_t size = s->file_size - start;
  if (size > IMAGE_FILE_PIECE_SIZE) size = IMAGE_FILE_PIECE_SIZE;
  piece_slot* slot = make_room_for_piece(size);
  if (slot == nullptr) {
    done_with(s, fd);
    return nullptr;
  }
  void* base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  // Short of address space (the dumper's own limit): what other pieces
  // hold is given up before this one is.
  while (base == MAP_FAILED && errno == ENOMEM && g_pool.counts.pieces > 0) {
    piece_slot* oldest = nullptr;
    for (piece_slot& other : g_pool.slots) {
      if (other.owner != nullptr && (oldest == nullptr || other.used < oldest->used)) {
        oldest = &other;
      }
    }
    unmap_slot(oldest);
    g_pool.counts.unmaps++;
    base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  }
  done_with(s, fd);
  if (base == MAP_FAILED) return nullptr;
  slot->owner = s;
  slot->piece = piece;
  slot->base = static_cast<uint8_t*>(base);
  slot->size = size;
  g_pool.counts.mapped_bytes += size;
  if (g_pool.counts.mapped_bytes > g_pool.counts.mapped_bytes_peak) {
    g_pool.counts.mapped_bytes_peak = g_pool.counts.mapped_bytes;
  }
  g_pool.counts.pieces++;
  g_pool.counts.maps++;
  remember(s, static_cast<uint32_t>(slot - g_pool.slots));
  return slot;
}

uint32_t image_file_read(void* state, target_addr offset, void* dst, uint32_t len) {
  image_file_state* s = static_cast<image_file_state*>(state);
  if (offset >= s->window_size) return 0;
  uint32_t left = s->window_size - static_cast<uint32_t>(offset);
  if (len > left) len = left;
  s->used = ++g_pool.tick;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t done = 0;
  while (done < len) {
    uint32_t at = s->window_offset + static_cast<uint32_t>(offset) + done;
    uint32_t piece = at / IMAGE_FILE_PIECE_SIZE;
    piece_slot* slot = slot_for(s, piece);
    if (slot == nullptr) break;
    slot->used = s->used;
    uint32_t in_piece = at - piece * IMAGE_FILE_PIECE_SIZE;
    if (in_piece >= slot->size) break;
    uint32_t n = slot->size - in_piece;
    if (n > len - done) n = len - done;
    // The file may have shrunk since it was mapped.
    if (file_fault_guard_copy(out + done, slot->base + in_piece, n) != n) break;
    done += n;
  }
  return done;
}

void image_file_destroy(mem_reader* reader) {
  image_file_state* s = static_cast<image_file_state*>(reader->state);
  if (s != nullptr) {
    for (piece_slot& slot : g_pool.slots) {
      if (slot.owner == s) unmap_slot(&slot);
    }
    close_state(s);
    free(s->path);
    free(s);
  }
  reader->state = nullptr;
}

}  // namespace

const mem_reader_ops image_file_reader_ops = {image_file_destroy, image_file_read};

int image_file_reader_open(const char* path, mem_reader** out) {
  *out = nullptr;
  int fd = open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return zv_errno_or_syscall();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int rc = zv_errno_or_syscall();
    close(fd);
    return rc;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return ZV_ERR_INVALID;
  }
  mem_reader* reader = static_cast<mem_reader*>(calloc(1, sizeof(mem_reader)));
  image_file_state* s = static_cast<image_file_state*>(calloc(1, sizeof(*s)));
  char* copy = strdup(path);
  if (reader == nullptr || s == nullptr || copy == nullptr) {
    free(reader);
    free(s);
    free(copy);
    close(fd);
    return ZV_ERR_NO_MEMORY;
  }
  file_fault_guard_install();
  int64_t st_size = st.st_size;
  s->path = copy;
  s->file_size = st_size > static_cast<int64_t>(kWholeFile) ? kWholeFile
                                                           : static_cast<uint32_t>(st_size);
  s->device = st.st_dev;
  s->inode = st.st_ino;
  s->last_slot = kNoSlot;
  s->fd = -1;
  s->used = ++g_pool.tick;
  s->fd = fd;
  g_pool.counts.open_files++;
  reader->state = s;
  reader->ops = &image_file_reader_ops;
  *out = reader;
  return 0;
}

bool image_file_reader_identity(const mem_reader* reader, uint64_t* device, uint64_t* inode,
                                uint32_t* size) {
  const image_file_state* s = state_of(reader);
  if (s == nullptr) return false;
  *device = s->device;
  *inode = s->inode;
  *size = s->file_size;
  return true;
}

int image_file_reader_set_window(mem_reader* reader, uint32_t length, uint32_t offset) {
  image_file_state* s = state_of(reader);
  if (s == nullptr) return ZV_ERR_INVALID;
  s->window_offset = 0;
  s->window_size = 0;
  if (offset >= s->file_size) return ZV_ERR_RANGE;
  uint32_t available = s->file_size - offset;
  s->window_offset = offset;
  s->window_size = length < available ? length : available;
  return 0;
}

uint32_t image_file_reader_window_size(const mem_reader* reader) {
  const image_file_state* s = state_of(reader);
  return s != nullptr ? s->window_size : 0;
}

void image_file_reader_close(mem_reader* reader) {
  image_file_state* s = state_of(reader);
  if (s != nullptr) close_state(s);
}

image_file_pool_counts image_file_pool_get_counts() { return g_pool.counts; }
