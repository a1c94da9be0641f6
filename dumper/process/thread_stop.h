// Stopping one thread of the crashed process without leaving anything
// behind: it is seized (PTRACE_SEIZE queues no SIGSTOP that could stop the
// process once the dumper is gone), interrupted, and its stop is awaited
// with a bound, since a thread in uninterruptible sleep (a vfork parent, a
// thread of a frozen cgroup) does not stop while it sleeps.
#ifndef ZV_DUMPER_PROCESS_THREAD_STOP_H
#define ZV_DUMPER_PROCESS_THREAD_STOP_H

#include <stdint.h>

// How long one thread's stop is awaited, and the stops of all threads
// together; a thread that has not stopped by then is given up.
#define THREAD_STOP_WAIT_MS 300
#define THREAD_STOP_WAIT_ALL_MS 1500

enum thread_stop_kind {
  THREAD_STOP_NONE = 0,      // no stop yet
  THREAD_STOP_INTERRUPT,     // the PTRACE_INTERRUPT stop
  THREAD_STOP_GROUP,         // a group stop: the process was stopped before us and stays so
  THREAD_STOP_SIGNAL,        // a signal-delivery stop: the signal is passed on at the detach
  THREAD_STOP_GONE,          // the thread exited or was killed
};

// What a waitpid status of a seized thread says. For THREAD_STOP_SIGNAL
// *resume_signal is the signal to pass on, else 0.
thread_stop_kind thread_stop_classify(int status, int32_t* resume_signal);

// Monotonic milliseconds.
int64_t thread_stop_now_ms();

// PTRACE_INTERRUPT of a seized thread. Returns 0 or the errno. It fails
// for a thread that is exiting, whose wait then reports it gone, and for a
// seize that took a thread which then changed its id: an exec in a thread
// that is not the leader gives it the leader's id.
int thread_stop_interrupt(int32_t tid);

// True when tid is no longer a live tracee of ours: waitid finds no such
// child of ours (the thread is gone and its id, if it still exists, is
// another thread's), or finds it dead. Takes nothing: a stop or a death
// stays there to be waited for.
bool thread_stop_gone(int32_t tid);

// Polls waitpid(tid, __WALL | WNOHANG) until the thread reports or
// deadline_ms (thread_stop_now_ms) has passed; a stop that is already there
// is taken without sleeping. Returns the kind (THREAD_STOP_NONE on timeout;
// THREAD_STOP_GONE when waitpid fails, the thread being no longer ours)
// and sets *resume_signal as thread_stop_classify does.
// Only system calls that are safe in a signal handler, and never blocks.
thread_stop_kind thread_stop_wait(int32_t tid, int64_t deadline_ms, int32_t* resume_signal);

#endif
