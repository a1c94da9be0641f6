/*
 * Reads a process by address, through process_vm_readv or ptrace, setting no bounds of its own.
 * The first read that returns any bytes fixes the method in the reader's state, and later reads
 * use that method alone. The same kept method decides whether mem_reader_pages_cheaply lets a
 * process reader, or a window over one, be read by the page.
 */
#include "dumper/memory/process_memory.h"

#include <stdlib.h>

namespace {

uint32_t read_with(int method, int32_t pid, target_addr address, void* dst, uint32_t len) {
  return method == REMOTE_READ_METHOD_VM_READV ? remote_read_vm(pid, address, dst, len)
                                               : remote_read_ptrace(pid, address, dst, len);
}

uint32_t process_read(void* state, target_addr address, void* dst, uint32_t len) {
  process_memory_state* s = static_cast<process_memory_state*>(state);
  if (len == 0) return 0;
  // Counted before the attempt, so reads that deliver nothing are included.
  s->reads++;
  uint32_t got = 0;
  int method = s->method;
  if (method != REMOTE_READ_METHOD_NONE) {
    // No fallback once a method is kept: a count of 0 here means the address could not be read
    // that way.
    got = read_with(method, s->pid, address, dst, len);
  } else {
    // Nothing has worked yet: try both, keep the first that delivers data.
    const int order[2] = {REMOTE_READ_METHOD_VM_READV, REMOTE_READ_METHOD_PTRACE};
    for (int candidate : order) {
      got = read_with(candidate, s->pid, address, dst, len);
      // A partial count is enough to keep the method, and the other one is not asked for the rest.
      // If both give 0, as for an unmapped address, the slot stays empty and the next read tries
      // both again.
      if (got != 0) {
        __atomic_exchange_n(&s->method, candidate, __ATOMIC_SEQ_CST);
        break;
      }
    }
  }
  s->bytes += got;
  return got;
}

void process_destroy(mem_reader* reader) {
  free(reader->state);
  reader->state = nullptr;
}

}  // namespace

const mem_reader_ops process_memory_ops = {process_destroy, process_read};

mem_reader* process_memory_create(int32_t pid) {
  mem_reader* reader = static_cast<mem_reader*>(calloc(1, sizeof(mem_reader)));
  process_memory_state* s = static_cast<process_memory_state*>(calloc(1, sizeof(*s)));
  if (reader == nullptr || s == nullptr) {
    free(reader);
    free(s);
    return nullptr;
  }
  s->pid = pid;
  s->method = REMOTE_READ_METHOD_NONE;
  reader->state = s;
  reader->ops = &process_memory_ops;
  return reader;
}

process_memory_state* process_memory_get_state(const mem_reader* reader) {
  if (reader == nullptr || reader->ops != &process_memory_ops) return nullptr;
  return static_cast<process_memory_state*>(reader->state);
}

remote_read_method_kind process_memory_method(const mem_reader* reader) {
  const process_memory_state* s = process_memory_get_state(reader);
  return s == nullptr ? REMOTE_READ_METHOD_NONE : static_cast<remote_read_method_kind>(s->method);
}

void process_memory_set_method(mem_reader* reader, remote_read_method_kind method) {
  process_memory_state* s = process_memory_get_state(reader);
  if (s != nullptr) __atomic_exchange_n(&s->method, static_cast<int>(method), __ATOMIC_SEQ_CST);
}

bool mem_reader_pages_cheaply(const mem_reader* reader) {
  if (reader == nullptr || reader->state == nullptr) return false;
  const mem_reader* process = remote_reader_process(reader);
  // A window costs what its process reader costs, so that reader is judged in its place.
  if (process != nullptr) reader = process;
  if (reader->ops != &process_memory_ops) return true;
  return process_memory_method(reader) == REMOTE_READ_METHOD_VM_READV;
}
