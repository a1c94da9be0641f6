#include "common/output_buffer.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "common/output_spool.h"

namespace {

// Static: a crash report must not depend on the heap it may have broken.
char g_buffer[OUTPUT_BUFFER_SIZE];
volatile int g_fd = -1;
// Bytes held, and how many of them the flush in progress has written. Both
// are read by signal handlers, so stores are ordered after the memcpy that
// fills a byte range (a handler never writes bytes not yet copied).
volatile size_t g_used = 0;
volatile size_t g_flushed = 0;
volatile sig_atomic_t g_busy = 0;
volatile sig_atomic_t g_deferred_signal = 0;
// Where the attached descriptor's writes go instead, while one is set.
output_spool* g_spool = nullptr;

inline void handler_fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

}  // namespace

void raise_with_default_action(int signal_number) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
}

namespace {

// The deferred signal, delivered as if no handler had caught it.
void raise_deferred() {
  int signal_number = g_deferred_signal;
  if (signal_number == 0) return;
  g_deferred_signal = 0;
  raise_with_default_action(signal_number);
}

// Writes data straight out, like write_fully, but ends at an interrupted
// write once a signal is waiting to be raised again.
int write_out(int fd, const char* data, size_t length, bool track) {
  while (length > 0) {
    errno = 0;
    ssize_t written = write(fd, data, length);
    if (written > 0) {
      data += written;
      length -= static_cast<size_t>(written);
      if (track) g_flushed = g_flushed + static_cast<size_t>(written);
      // A short write under a waiting signal is a descriptor that blocks
      // (a pipe nobody empties): the next write would wait for ever.
      if (g_deferred_signal != 0 && length > 0) return EINTR;
      continue;
    }
    if (written < 0 && errno == EINTR && g_deferred_signal == 0) continue;
    return zv_errno_or_syscall();
  }
  return 0;
}

}  // namespace

void output_buffer_attach(int fd) {
  g_fd = -1;
  g_spool = nullptr;
  handler_fence();
  g_used = 0;
  g_flushed = 0;
  handler_fence();
  g_fd = fd < 0 ? -1 : fd;
}

void output_buffer_detach() {
  g_fd = -1;
  g_spool = nullptr;
  handler_fence();
  g_used = 0;
  g_flushed = 0;
}

int output_buffer_fd() { return g_fd; }

size_t output_buffer_pending() { return g_used; }

bool output_buffer_busy() { return g_busy != 0; }

void output_buffer_defer_signal(int signal_number) { g_deferred_signal = signal_number; }

bool output_buffer_divert(output_spool* spool) {
  if (spool != nullptr && (g_fd < 0 || g_used != 0)) return false;
  g_spool = spool;
  return true;
}

int output_buffer_flush(int fd) {
  if (fd < 0 || fd != g_fd || g_used == 0 || g_spool != nullptr) return 0;
  g_busy = 1;
  handler_fence();
  g_flushed = 0;
  int rc = write_out(fd, g_buffer, g_used, true);
  // Whatever happened, these bytes are done with: written, or lost with
  // the write that refused them.
  g_used = 0;
  g_flushed = 0;
  handler_fence();
  g_busy = 0;
  raise_deferred();
  return rc;
}

int output_buffer_append(const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  const int fd = g_fd;
  if (fd < 0) return ZV_ERR_INVALID;
  if (g_spool != nullptr) return output_spool_append(g_spool, bytes, length);
  if (length > OUTPUT_BUFFER_SIZE - g_used) {
    int rc = output_buffer_flush(fd);
    if (rc != 0) return rc;
    if (length > OUTPUT_BUFFER_SIZE) {
      // Too large to hold: it goes out on its own, after what was pending.
      g_busy = 1;
      rc = write_out(fd, bytes, length, false);
      g_busy = 0;
      raise_deferred();
      return rc;
    }
  }
  memcpy(g_buffer + g_used, bytes, length);
  handler_fence();
  g_used = g_used + length;
  return 0;
}

void output_buffer_flush_raw() {
  const int fd = g_fd;
  if (fd < 0) return;
  size_t used = g_used;
  size_t from = g_busy ? g_flushed : 0;
  if (from < used) write_out(fd, g_buffer + from, used - from, false);
  g_used = 0;
  g_flushed = 0;
}
