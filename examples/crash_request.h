// What every app-side crash handler does alike, whatever it sends: the
// request's head from the signal's own information and context, the
// dumper started on a pipe, the wait for it, the handler installed on an
// alternate stack for the fatal signals, and the death by the original
// signal afterwards. All of it but crash_request_install runs inside the
// signal handler and uses only async-signal-safe calls.
#ifndef ZV_EXAMPLES_CRASH_REQUEST_H
#define ZV_EXAMPLES_CRASH_REQUEST_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "dumper/dump_request_record.h"

// The handler's own stack: the dumper's fork and the waits need little.
#define CRASH_REQUEST_ALT_STACK_SIZE (64 * 1024)

// CLOCK_REALTIME in microseconds.
int64_t crash_request_now_us();

// Zeroes the record and fills in what the crash itself gives: the calling
// thread as the crashed one, the process, the siginfo, and the machine
// context in the build's layout (the i386 ucontext's head; on 64-bit
// builds the layout's magic, machine and size, then the gregs or the arm64
// registers). The caller sets the rest.
void crash_request_fill(dump_request_record* record, const siginfo_t* info, const void* context);

// Writes all of data, again after EINTR; stops at the first other failure.
void crash_request_write_all(int fd, const void* data, size_t len);

// Starts the dumper at `path` with an empty environment and the read end of
// a new pipe as its standard input, and names it the tracer that Yama (where
// enabled) lets attach. Returns the child's pid with *request_fd the pipe's
// write end (the caller writes the request and closes it), or -1.
pid_t crash_request_start_dumper(const char* path, int* request_fd);

// Waits for the child, again after EINTR. Returns its wait status, or -1.
int crash_request_wait(pid_t child);

// Installs `handler` (SA_SIGINFO, every signal blocked while it runs) for
// the eight fatal signals, on an alternate stack of
// CRASH_REQUEST_ALT_STACK_SIZE bytes. Returns 0, or -1 when a step failed.
int crash_request_install(void (*handler)(int, siginfo_t*, void*));

// The handler's first step: true for the first fatal signal. A second one
// while dumping (another thread's, or the handler's own) is not dumped
// again: the process dies of it, and this returns false.
bool crash_request_enter(int signo);

// Lets the process die of the signal it is handling: with the default
// action back in place, a fault re-executes and kills it once the handler
// returns; a sent or raised signal is sent again to this thread.
void crash_request_die(int signo, const siginfo_t* info);

#endif
