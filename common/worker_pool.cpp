#include "common/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct pool_state {
  pthread_mutex_t lock;
  pthread_cond_t work;  // a job was queued
  pthread_cond_t done;  // a job finished
  worker_job* queue[WORKER_QUEUE_MAX];
  unsigned head;   // next job to take
  unsigned count;  // jobs queued, not yet taken
  unsigned workers;
};

pool_state g_pool = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
                     {}, 0, 0, 0};

// Jobs that run on the submitting thread (the main thread; the pool is
// never fed from a worker) share this.
char g_inline_scratch[WORKER_SCRATCH_SIZE];

struct worker_start {
  sigset_t faults;
  size_t alt_stack_size;
  char* alt_stack;
  char* scratch;
};

void finish(worker_job* job) {
  pthread_mutex_lock(&g_pool.lock);
  job->state = WORKER_JOB_DONE;
  pthread_cond_broadcast(&g_pool.done);
  pthread_mutex_unlock(&g_pool.lock);
}

void* worker_main(void* arg) {
  worker_start* start = static_cast<worker_start*>(arg);
  // A fault in a job is reported from this thread's own stack, as the
  // main thread's is from its own: an alternate stack is per thread.
  stack_t alternate;
  memset(&alternate, 0, sizeof(alternate));
  alternate.ss_sp = start->alt_stack;
  alternate.ss_size = start->alt_stack_size;
  sigaltstack(&alternate, nullptr);
  // Created with every signal blocked; only the faults a job could raise
  // itself are taken here.
  pthread_sigmask(SIG_UNBLOCK, &start->faults, nullptr);
  char* scratch = start->scratch;
  for (;;) {
    pthread_mutex_lock(&g_pool.lock);
    while (g_pool.count == 0) pthread_cond_wait(&g_pool.work, &g_pool.lock);
    worker_job* job = g_pool.queue[g_pool.head];
    g_pool.head = (g_pool.head + 1) % WORKER_QUEUE_MAX;
    --g_pool.count;
    pthread_mutex_unlock(&g_pool.lock);
    job->run(job->arg, scratch);
    finish(job);
  }
  return nullptr;
}

unsigned cores_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

void run_here(worker_job* job) {
  job->run(job->arg, g_inline_scratch);
  job->state = WORKER_JOB_DONE;
}

}  // namespace

unsigned worker_pool_size_for_cores() {
  unsigned cores = cores_available();
  unsigned workers = cores - 1;
  return workers < WORKER_POOL_MAX ? workers : WORKER_POOL_MAX;
}

unsigned worker_pool_start(unsigned workers, const sigset_t* faults, size_t alt_stack_size) {
  if (workers > WORKER_POOL_MAX) workers = WORKER_POOL_MAX;
  // The threads inherit this mask: blocked from their first instruction,
  // so no signal meant for the main thread can land on one.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
  unsigned started = 0;
  for (unsigned i = 0; i < workers; ++i) {
    // Kept for the life of the process, like everything of a run.
    worker_start* start = static_cast<worker_start*>(calloc(1, sizeof(worker_start)));
    char* alt_stack = static_cast<char*>(calloc(1, alt_stack_size));
    char* scratch = static_cast<char*>(malloc(WORKER_SCRATCH_SIZE));
    if (start == nullptr || alt_stack == nullptr || scratch == nullptr) {
      free(start);
      free(alt_stack);
      free(scratch);
      break;
    }
    start->faults = *faults;
    start->alt_stack_size = alt_stack_size;
    start->alt_stack = alt_stack;
    start->scratch = scratch;
    pthread_t thread;
    if (pthread_create(&thread, &attr, worker_main, start) != 0) {
      free(start);
      free(alt_stack);
      free(scratch);
      break;
    }
    ++started;
  }
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_mutex_lock(&g_pool.lock);
  g_pool.workers += started;
  pthread_mutex_unlock(&g_pool.lock);
  return started;
}

unsigned worker_pool_size() {
  pthread_mutex_lock(&g_pool.lock);
  unsigned workers = g_pool.workers;
  pthread_mutex_unlock(&g_pool.lock);
  return workers;
}

void worker_job_submit(worker_job* job) {
  pthread_mutex_lock(&g_pool.lock);
  bool queued = g_pool.workers != 0 && g_pool.count < WORKER_QUEUE_MAX;
  if (queued) {
    job->state = WORKER_JOB_QUEUED;
    g_pool.queue[(g_pool.head + g_pool.count) % WORKER_QUEUE_MAX] = job;
    ++g_pool.count;
    pthread_cond_signal(&g_pool.work);
  }
  pthread_mutex_unlock(&g_pool.lock);
  if (!queued) run_here(job);
}

void worker_job_wait(worker_job* job) {
  if (job->state == WORKER_JOB_IDLE) {
    run_here(job);
    return;
  }
  pthread_mutex_lock(&g_pool.lock);
  while (job->state != WORKER_JOB_DONE) pthread_cond_wait(&g_pool.done, &g_pool.lock);
  pthread_mutex_unlock(&g_pool.lock);
}

bool worker_job_done(const worker_job* job) {
  pthread_mutex_lock(&g_pool.lock);
  bool done = job->state == WORKER_JOB_DONE;
  pthread_mutex_unlock(&g_pool.lock);
  return done;
}
