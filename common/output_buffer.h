// The tombstone's output buffer: once a descriptor is attached, every
// write_fully / write_string / write_format / write_format_safe to it
// collects here and reaches the file in large writes, when the buffer is
// full and wherever the caller flushes (the record writer does at the end
// of each section and each thread block). One static buffer, no allocation;
// writes to any other descriptor go straight to it as before.
#ifndef ZV_COMMON_OUTPUT_BUFFER_H
#define ZV_COMMON_OUTPUT_BUFFER_H

#include <stddef.h>

struct output_spool;

#define OUTPUT_BUFFER_SIZE 65536

// From now on writes to fd are buffered; anything pending for a previous
// descriptor is dropped (attach once, before the first write). fd < 0
// detaches, like output_buffer_detach.
void output_buffer_attach(int fd);
// Writes go straight to the descriptor again; what is pending is dropped
// (flush it first). Signal-safe.
void output_buffer_detach();
// The attached descriptor, or -1.
int output_buffer_fd();

// From now on, and until it is called with null, writes for the attached
// descriptor collect in spool instead (output_spool.h) and its flushes do
// nothing. Only while nothing is pending: returns false, and diverts
// nothing, when bytes wait for the file or no descriptor is attached.
// What a signal handler flushes meanwhile is only what the file was due.
bool output_buffer_divert(output_spool* spool);

// Adds length bytes for the attached descriptor, flushing when the buffer
// fills; a chunk larger than the buffer goes out in one write after the
// pending bytes. Returns 0 or the code of the write that failed (the bytes
// of that flush are then dropped, as a failed unbuffered write would have
// lost them).
int output_buffer_append(const void* data, size_t length);

// Writes what is pending when fd is the attached descriptor (0 for any
// other descriptor, and when nothing is pending). Returns 0, the errno of
// the failed write, or ZV_ERR_SYSCALL; on failure the pending bytes are
// dropped, so a later section starts clean. Not reentrant: a signal handler
// that finds output_buffer_busy() must defer (output_buffer_defer_signal).
int output_buffer_flush(int fd);

// For signal handlers (self-crash report, the alarm): writes the pending
// bytes with raw writes, ignoring errors, and empties the buffer. When it
// interrupts output_buffer_flush it writes only what that flush had not
// written yet.
void output_buffer_flush_raw();

// Bytes waiting for the next flush.
size_t output_buffer_pending();

// True while output_buffer_flush is writing.
bool output_buffer_busy();
// Called from a handler of signal_number that interrupted a flush: the
// flush finishes (a write interrupted by the signal ends it) and then gives
// the signal its default action, unblocks it and raises it again.
void output_buffer_defer_signal(int signal_number);

// Gives signal_number its default action, unblocks it and raises it: how a
// handler that has done its last work dies of the signal it caught.
// Signal-safe.
void raise_with_default_action(int signal_number);

#endif
