// A small fixed pool of worker threads for the slow work of a dump that does
// not depend on the walk of the threads (digests of library files, reads of
// /proc tables, collecting the log tool's output), so that it runs while the
// main thread walks. One process-wide pool, started once; without workers
// (one core, or a start that failed) every job runs on the thread that
// submits it, at once, which is the sequential road.
//
// Workers never touch the signals the main thread relies on: they run with
// every signal blocked but the synchronous fault signals given at the start
// (so the run alarm and anything sent to the process reach the main thread,
// the one that holds the crashed process), each on an alternate signal
// stack of its own for a handler of those faults. They are never joined: the
// process's exit ends them wherever they are, so a worker can neither keep
// the process alive nor delay its end.
#ifndef ZV_COMMON_WORKER_POOL_H
#define ZV_COMMON_WORKER_POOL_H

#include <signal.h>
#include <stddef.h>

// Most workers: the jobs of one dump are a few dozen files and tables, and
// more threads than this only compete for the disk and the kernel's locks.
#define WORKER_POOL_MAX 4
// Jobs waiting or running at once; a job submitted to a full queue runs on
// the submitting thread instead.
#define WORKER_QUEUE_MAX 128
// Scratch memory each worker hands its jobs (a digest's read chunk).
#define WORKER_SCRATCH_SIZE 65536
// Stack of a worker: its jobs are flat loops over fixed buffers.
#define WORKER_STACK_SIZE 262144

struct worker_job {
  // The work; scratch is WORKER_SCRATCH_SIZE bytes of the thread running it.
  void (*run)(void* arg, char* scratch);
  void* arg;
  volatile int state;  // worker_job_state; set by the pool
};

enum worker_job_state {
  WORKER_JOB_IDLE = 0,  // never submitted
  WORKER_JOB_QUEUED,
  WORKER_JOB_DONE,
};

// The workers to start on this machine: one less than the cores this
// process may run on, at most WORKER_POOL_MAX; 0 on one core.
unsigned worker_pool_size_for_cores();

// Starts `workers` threads (at most WORKER_POOL_MAX; 0 starts none) with
// every signal blocked but those in `faults`, each with an alternate signal
// stack of alt_stack_size bytes. Call once, from the main thread. Returns
// the number started: fewer when a thread, its stacks or its memory could
// not be had (the pool then works with those that started).
unsigned worker_pool_start(unsigned workers, const sigset_t* faults, size_t alt_stack_size);

// Workers running.
unsigned worker_pool_size();

// Queues the job for a worker; without a worker, or with a full queue, runs
// it here before returning. Either way worker_job_wait then returns once it
// is done.
void worker_job_submit(worker_job* job);

// Waits until the job is done (at once for one that ran on submit). A job
// that was never submitted is run here first. Not for signal handlers.
void worker_job_wait(worker_job* job);

// True once the job is done.
bool worker_job_done(const worker_job* job);

#endif
