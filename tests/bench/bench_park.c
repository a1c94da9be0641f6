/* zv_bench_park: a 32-bit program with N threads (the main one included),
 * each parked about 20 frames deep: its start function, BENCH_EXE_DEPTH
 * frames of the program, the library's chain, read() in the C library and
 * the vdso's system call entry, over the C library's thread start.
 *
 *   zv_bench_park N [--maps M] [--depth D] [--big PATH]
 *
 * --maps adds M one-page mappings (alternately readable and inaccessible,
 * so the kernel keeps them apart); --depth makes the program's part of each
 * chain D frames instead of BENCH_EXE_DEPTH; --big loads the library PATH
 * (built from bench_big_lib.c, any size) and routes every chain through its
 * bench_big_enter, so each thread has a frame in it. --big may be given up
 * to BENCH_MAX_BIG times: each chain then passes through every one of
 * them in turn.
 *
 * Once every thread is blocked it prints "thread <tid> w<i>" per thread
 * ("main" for the main thread) and "ready <pid>", as zv_park_target does,
 * and exits 0 when its standard input ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bench_chain.h"

struct worker {
  volatile int parked;
  volatile pid_t tid;
};

static int g_pipe[2];  /* never written: workers block on its read end */
static struct worker* g_workers;
static int g_count;
static int g_depth = BENCH_EXE_DEPTH;
typedef void (*chain_fn)(int, int, void (*)(void));
typedef void (*big_enter_fn)(int, int, void (*)(void), chain_fn);
#define BENCH_MAX_BIG 16
static big_enter_fn g_big_enter[BENCH_MAX_BIG];
static int g_big_count;
/* The next big library of this thread's chain. */
static __thread int t_big_hop;

static void mark_parked(void) {
  pid_t tid = (pid_t)syscall(SYS_gettid);
  for (int i = 0; i < g_count; i++) {
    if (g_workers[i].tid == tid) g_workers[i].parked = 1;
  }
}

/* From one big library to the next, then into the chain library. */
PARK_FN static void bench_big_hop(int depth, int fd, void (*before)(void)) {
  int at = t_big_hop++;
  if (at < g_big_count) {
    g_big_enter[at](depth, fd, before, bench_big_hop);
  } else {
    bench_lib_chain(depth, fd, before);
  }
  PARK_NO_TAIL();
}

PARK_FN static void bench_exe_chain(int depth, int fd, void (*before)(void)) {
  if (depth <= 1) {
    if (g_big_count > 0) {
      bench_big_hop(BENCH_LIB_DEPTH, fd, before);
    } else {
      bench_lib_chain(BENCH_LIB_DEPTH, fd, before);
    }
  } else {
    bench_exe_chain(depth - 1, fd, before);
  }
  PARK_NO_TAIL();
}

PARK_FN static void* bench_worker_start(void* arg) {
  struct worker* w = (struct worker*)arg;
  w->tid = (pid_t)syscall(SYS_gettid);
  bench_exe_chain(g_depth, g_pipe[0], mark_parked);
  PARK_NO_TAIL();
  return NULL;
}

static int blocked_in_syscall(pid_t tid) {
  char path[64], buf[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", (int)tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  return n > 0 && buf[0] >= '0' && buf[0] <= '9';
}

static void sleep_ms(int ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, NULL);
}

/* Runs on the main thread inside its own chain, right before its read. */
static void report_ready(void) {
  for (int i = 0; i < g_count; i++) {
    int tries = 0;
    while (!(g_workers[i].parked && blocked_in_syscall(g_workers[i].tid))) {
      if (++tries > 10000) {
        fprintf(stderr, "zv_bench_park: thread %d never parked\n", i);
        exit(3);
      }
      sleep_ms(1);
    }
  }
  printf("thread %d main\n", (int)getpid());
  for (int i = 0; i < g_count; i++) printf("thread %d w%d\n", (int)g_workers[i].tid, i + 1);
  printf("ready %d\n", (int)getpid());
  fflush(stdout);
}

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 1;
  int maps = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--maps") == 0) {
      maps = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--depth") == 0) {
      g_depth = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--big") == 0) {
      void* big = dlopen(argv[i + 1], RTLD_NOW);
      if (big == NULL || g_big_count == BENCH_MAX_BIG) {
        fprintf(stderr, "zv_bench_park: %s\n", big == NULL ? dlerror() : "too many --big");
        return 3;
      }
      g_big_enter[g_big_count] = (big_enter_fn)dlsym(big, "bench_big_enter");
      if (g_big_enter[g_big_count++] == NULL) return 3;
    }
  }
  if (n < 1 || n > 4096 || maps < 0 || maps > 60000 || g_depth < 2 || g_depth > 1000) {
    fprintf(stderr, "usage: zv_bench_park N (1..4096 threads) [--maps M] [--depth D] [--big PATH]\n");
    return 2;
  }
  if (maps > 0) {
    /* One reservation cut into separate mappings by their protections. */
    size_t page = 4096;
    char* base = mmap(NULL, page * (size_t)maps, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return 3;
    for (int i = 0; i < maps; i += 2) {
      if (mprotect(base + (size_t)i * page, page, PROT_READ) != 0) return 3;
    }
  }
  if (pipe(g_pipe) != 0) return 3;
  g_count = n - 1;
  g_workers = calloc((size_t)(g_count > 0 ? g_count : 1), sizeof(*g_workers));
  if (g_workers == NULL) return 3;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  /* Small stacks keep 4096 threads inside a 32-bit address space. */
  pthread_attr_setstacksize(&attr, 128 * 1024);
  for (int i = 0; i < g_count; i++) {
    pthread_t t;
    if (pthread_create(&t, &attr, bench_worker_start, &g_workers[i]) != 0) {
      perror("zv_bench_park: pthread_create");
      return 3;
    }
  }
  /* One frame less than a worker's chain: main sits on the C library's
   * start code, which is a frame deeper than a thread's. */
  bench_exe_chain(g_depth - 1, STDIN_FILENO, report_ready);
  return 0;
}
