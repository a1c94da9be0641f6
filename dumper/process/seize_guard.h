// The seizing of the crashed process's threads, made safe against an exec
// in one of its other threads.
//
// An exec (de_thread) holds the process's cred_guard_mutex while it kills
// the other threads and waits until each is released. A thread that we
// already trace stays a zombie until we wait for it, while PTRACE_SEIZE of
// the next thread waits for that mutex: without help both wait for ever
// (the seize only returns to user space for a signal handler and is then
// restarted by the kernel, whatever SA_RESTART says).
//
// While the guard is on, SIGCHLD (a tracee died) and a periodic SIGALRM
// tick run one handler that reaps the tracees that have died, peeking with
// WNOWAIT first so that no stop notification is taken, and marks them
// gone. That lets the exec finish; the blocked seize then returns (ESRCH
// for a thread that is gone). A seize that is still blocked after
// SEIZE_GUARD_WAIT_MS (an exec that waits for a thread that cannot die) is
// abandoned from the handler.
//
// The tick uses the real-time interval timer, which the run alarm also
// uses: the guard takes it over and gives the alarm back with the time it
// had left, less the time spent.
#ifndef ZV_DUMPER_PROCESS_SEIZE_GUARD_H
#define ZV_DUMPER_PROCESS_SEIZE_GUARD_H

#include <stdint.h>

struct target_process;

// How often the handler looks for dead tracees without a SIGCHLD (a
// backstop: each death sends one), and how long one seize may block.
#define SEIZE_GUARD_TICK_MS 10
#define SEIZE_GUARD_WAIT_MS 1000

// Installs the handler for SIGCHLD (with SA_NOCLDSTOP: the stops of our
// tracees need no handler) and SIGALRM, unblocks both and starts the tick.
// The handler reaps threads of `process` whose hold is not
// THREAD_HOLD_NONE, except the group leader (an exec does not wait for it
// to be reaped, and a leader with threads is not reported dead), and sets
// their hold to THREAD_HOLD_NONE and state to THREAD_STATE_WAIT_FAILED.
// Returns 0, or the errno of a failed sigaction or setitimer (the guard is
// then off and everything is as before).
int seize_guard_begin(target_process* process);

// PTRACE_SEIZE of tid under the guard (no interrupt). Returns 0, the
// errno of the failed seize, or ZV_ERR_RANGE when it was abandoned after
// SEIZE_GUARD_WAIT_MS. Without the guard on, a plain seize.
int seize_guard_seize(int32_t tid);

// Stops the tick, discards a tick that is still pending, restores the two
// signals' actions and the signal mask, and re-arms the run alarm with the
// rest of its time (at once when that ran out meanwhile).
void seize_guard_end();

#endif
